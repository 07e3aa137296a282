#include <gtest/gtest.h>

#include "decode/decode.h"
#include "decode/ffmpeg.h"
#include "fixtures.h"

namespace vesmer {
namespace {

namespace fs = std::filesystem;

TEST(FrameRate, VideosAndOtherFiles) {
  const fs::path d = test::media_dir();
  struct Case {
    fs::path path;
    double fps;
  };
  const fs::path dir = test::temp_folder("frame-rate");
  fs::copy_file(d / "v2997.mkv", dir / "lecture.MKV");
  fs::copy_file(d / "v25.mp4", dir / "clip.m4a");   // an audio extension: never probed
  fs::copy_file(d / "v25.mp4", dir / "clip.mp3");
  const Case cases[] = {
      {d / "v25.mp4", 25},       {d / "v2997.mp4", 30000.0 / 1001}, {d / "v25.mkv", 25},
      {d / "v2997.mkv", 29.97},  {dir / "lecture.MKV", 29.97},       {d / "v25.webm", 25},
      {d / "noaudio.mp4", 25},   {d / "talk.mp4", 0},                {dir / "clip.m4a", 0},
      {dir / "clip.mp3", 0},     {d / "missing.mkv", 0},             {d / "text.mp3", 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(video_frame_rate(c.path), c.fps, 1e-3) << c.path;
  EXPECT_TRUE(test::no_children_left());
  fs::remove_all(dir);
}

TEST(FrameRate, WithoutFfmpegOnlyTheMp4FamilyIsAnswered) {
  const fs::path d = test::media_dir();
  test::EnvVar p("PATH", "");
  EXPECT_NEAR(video_frame_rate(d / "v25.mp4"), 25, 1e-3);
  EXPECT_EQ(video_frame_rate(d / "v25.mkv"), 0);
}

TEST(FrameRate, StreamLines) {
  struct Case {
    const char* text;
    double fps;
  };
  const Case cases[] = {
      {"  Stream #0:0(und): Video: h264 (High), yuv420p, 1920x1080, 4999 kb/s, 29.97 fps, 29.97 tbr, 30k tbn (default)",
       29.97},
      {"Input #0\r\n  Stream #0:0: Audio: aac, 44100 Hz\r\n  Stream #0:1: Video: vp8, 25 fps, 25 tbr\r\n", 25},
      {"  Stream #0:0: Video: mjpeg, 1k fps, 1k tbr", 0},
      {"  Stream #0:0: Video: h264, 2000 fps", 0},
      {"  Stream #0:0: Video: h264, 0.5 fps", 0},
      {"  Stream #0:0: Video: h264,25 fps", 25},
      {"  Stream #0:0: Video: h264, 25 tbr\n  Stream #0:1: Video: h264, 30 fps", 0},  // the first video line decides
      {"  Stream #0:0: Audio: mp3, 44100 Hz, 12 fps", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(frame_rate_from_description(c.text), c.fps) << c.text;
}

}  // namespace
}  // namespace vesmer
