// Decoding through the system's media libraries: real files that ffmpeg
// makes, the stream choice, the untrimmed stream, format changes, failures,
// the frame rate, and the libraries missing.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <libavformat/version_major.h>

#include "audio_files.h"
#include "vesmer_engine.h"

using namespace audio_test;

namespace {

struct Decoded {
    int rc;
    std::vector<float> samples;
    std::string message;
};

Decoded decode(const std::string& path) {
    float* p = nullptr;
    uint64_t n = 0;
    char msg[512];
    memset(msg, 'x', sizeof msg);
    int rc = vs_mf_decode(path.c_str(), 16000, &p, &n, msg, sizeof msg);
    Decoded d{rc, std::vector<float>(p, p + n), msg};
    free(p);
    return d;
}

// Frames of ffmpeg's own decode (gapless trims applied) at the source rate.
uint64_t ffmpeg_frames(const std::string& path) {
    std::string raw = path + ".trimmed.f32";
    if (!run("ffmpeg -nostdin -y -i '" + path + "' -map 0:a:0 -ac 1 -f f32le '" + raw + "'"))
        return 0;
    return read_bytes(raw).size() / 4;
}

// Zero crossings per second over the middle of the samples, halved.
double frequency(const std::vector<float>& s) {
    size_t from = s.size() / 4, to = 3 * s.size() / 4, crossings = 0;
    for (size_t i = from + 1; i < to; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
    return crossings * 16000.0 / (to - from) / 2;
}

double rms(const std::vector<float>& s) {
    double e = 0;
    size_t from = s.size() / 4, to = 3 * s.size() / 4;
    for (size_t i = from; i < to; ++i) e += (double)s[i] * s[i];
    return sqrt(e / (to - from));
}

// Every file once per process, made in parallel.
const char* const kFiles[][2] = {
    {"tone.flac", "-f lavfi -i sine=f=440:r=44100:d=2 -af 'pan=stereo|c0=c0|c1=c0' -c:a flac"},
    {"tone.mp3", "-f lavfi -i sine=f=440:r=44100:d=2 -c:a libmp3lame -b:a 128k"},
    {"tone.m4a", "-f lavfi -i sine=f=440:r=48000:d=2 -c:a aac -b:a 128k"},
    {"tone.opus", "-f lavfi -i sine=f=440:r=48000:d=2 -c:a libopus -b:a 64k"},
    {"two.mp4", "-f lavfi -i sine=f=440:r=44100:d=2 -f lavfi -i sine=f=1000:r=44100:d=2 -map 0 -map 1 -c:a aac"},
    {"two.mkv", "-f lavfi -i sine=f=440:r=44100:d=2 -f lavfi -i sine=f=1000:r=44100:d=2 -map 0 -map 1 -c:a flac"},
    {"v25.mp4", "-f lavfi -i testsrc=size=64x48:rate=25:d=1 -f lavfi -i sine=f=440:r=44100:d=1 -c:v mpeg4 -c:a aac -shortest"},
    {"v2997.mp4", "-f lavfi -i testsrc=size=64x48:rate=30000/1001:d=1 -c:v mpeg4"},
    {"v2997.mkv", "-f lavfi -i testsrc=size=64x48:rate=30000/1001:d=1 -c:v mpeg4"},
    {"a.mp3", "-f lavfi -i sine=f=440:r=44100:d=1 -c:a libmp3lame"},
    {"b.mp3", "-f lavfi -i sine=f=440:r=22050:d=1 -c:a libmp3lame"},
    {"surround.flac", "-f lavfi -i sine=f=440:r=48000:d=1 -af 'pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' -c:a flac"},
};

void make_all() {
    static bool made = [] {
        std::string script;
        for (const auto& f : kFiles)
            script += "ffmpeg -nostdin -y " + std::string(f[1]) + " '" + path_of(f[0]) +
                      "' >/dev/null 2>&1 &\n";
        script += "wait\n";
        script += "cat '" + path_of("a.mp3") + "' '" + path_of("b.mp3") + "' > '" +
                  path_of("ab.mp3") + "'\n";
        return system(script.c_str()) == 0;
    }();
    ASSERT_TRUE(made);
}

TEST(MediaDecoder, IsAvailable) { EXPECT_EQ(vs_mf_available(), 1); }

TEST(MediaDecoder, DecodesRealFilesToMono16k) {
    make_all();
    struct Case { const char* name; double seconds; };
    for (Case c : {Case{"tone.flac", 2}, Case{"tone.mp3", 2}, Case{"tone.m4a", 2},
                   Case{"tone.opus", 2}, Case{"v25.mp4", 1}, Case{"surround.flac", 1}}) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(path_of(c.name));
        ASSERT_EQ(d.rc, 0) << d.message;
        EXPECT_EQ(d.message, "");
        EXPECT_GE(d.samples.size(), (size_t)(c.seconds * 16000));
        EXPECT_LT(d.samples.size(), (size_t)(c.seconds * 16000) + 3000);
        EXPECT_NEAR(frequency(d.samples), 440, 2);
        // lavfi's sine is at 1/8 of full scale; every layout mixes to the same level.
        EXPECT_NEAR(rms(d.samples), 0.125 / sqrt(2), 0.01);
    }
    // FLAC is lossless and has no delay: exactly the resampled length.
    EXPECT_EQ(decode(path_of("tone.flac")).samples.size(), 32000u);
}

// The stream comes without the library's gapless trimming: encoder delay and
// padding stay in for the caller's own trims.
TEST(MediaDecoder, KeepsEncoderDelayAndPadding) {
    make_all();
    struct Case { const char* name; double rate; uint64_t at_least; };
    // MP3: 576 + 529 samples of delay; AAC: 1024 priming; Opus: 312 pre-skip.
    for (Case c : {Case{"tone.mp3", 44100, 1105}, Case{"tone.m4a", 48000, 1024},
                   Case{"tone.opus", 48000, 312}}) {
        SCOPED_TRACE(c.name);
        uint64_t trimmed = ffmpeg_frames(path_of(c.name));
        ASSERT_GT(trimmed, 0u);
        Decoded d = decode(path_of(c.name));
        ASSERT_EQ(d.rc, 0) << d.message;
        double untrimmed = d.samples.size() * c.rate / 16000;
        EXPECT_GE(untrimmed, trimmed + c.at_least - 2) << trimmed;
    }
}

TEST(MediaDecoder, ChoosesTheStreamAsTheSystemDecoderWould) {
    make_all();
    // MP4 family: the audio track with the largest id; other containers the smallest.
    Decoded mp4 = decode(path_of("two.mp4"));
    ASSERT_EQ(mp4.rc, 0) << mp4.message;
    EXPECT_NEAR(frequency(mp4.samples), 1000, 3);
    Decoded mkv = decode(path_of("two.mkv"));
    ASSERT_EQ(mkv.rc, 0) << mkv.message;
    EXPECT_NEAR(frequency(mkv.samples), 440, 2);
}

TEST(MediaDecoder, AFormatChangeGoesOnThroughTheSameResampler) {
    make_all();
    // 1 s at 44.1 kHz followed by 1 s at 22.05 kHz in one MP3 stream.
    Decoded d = decode(path_of("ab.mp3"));
    ASSERT_EQ(d.rc, 0) << d.message;
    EXPECT_GE(d.samples.size(), 32000u);
    EXPECT_LT(d.samples.size(), 32000u + 2500);
    std::vector<float> second(d.samples.end() - 12000, d.samples.end() - 2000);
    EXPECT_NEAR(frequency(second), 440, 3);
}

TEST(MediaDecoder, Failures) {
    make_all();
    // No audio stream: -1 and no message.
    Decoded v = decode(path_of("v2997.mp4"));
    EXPECT_EQ(v.rc, -1);
    EXPECT_EQ(v.message, "");
    EXPECT_TRUE(v.samples.empty());
    // Not there, empty, a directory: -2 with one phrase and the library's code.
    write_all(path_of("empty.m4a"), Bytes());
    for (const std::string& p : {path_of("missing.mp3"), path_of("empty.m4a"), scratch()}) {
        SCOPED_TRACE(p);
        Decoded d = decode(p);
        EXPECT_EQ(d.rc, -2);
        EXPECT_EQ(d.message.rfind("the system's media libraries cannot open this file (0x", 0), 0u)
            << d.message;
        EXPECT_EQ(d.message.size(), strlen("the system's media libraries cannot open this file (0x12345678)"));
    }
    // A name that reads as a protocol is a local file.
    EXPECT_EQ(decode("concat:" + path_of("tone.flac") + "|" + path_of("tone.flac")).rc, -2);
    float* p = (float*)1;
    uint64_t n = 5;
    char msg[512];
    EXPECT_EQ(vs_mf_decode(nullptr, 16000, &p, &n, msg, sizeof msg), -2);
    EXPECT_STREQ(msg, "the file name could not be read (0x80070057)");
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(MediaDecoder, FrameRate) {
    make_all();
    EXPECT_EQ(vs_mf_frame_rate(path_of("v25.mp4").c_str()), 25.0);
    EXPECT_EQ(vs_mf_frame_rate(path_of("v2997.mp4").c_str()), 30000.0 / 1001);
    EXPECT_EQ(vs_mf_frame_rate(path_of("v2997.mkv").c_str()), 30000.0 / 1001);
    EXPECT_EQ(vs_mf_frame_rate(path_of("tone.m4a").c_str()), 0.0);
    EXPECT_EQ(vs_mf_frame_rate(path_of("missing.mp4").c_str()), 0.0);
    EXPECT_EQ(vs_mf_frame_rate(nullptr), 0.0);
}

// Without the libraries (a library of another name stands in for libavformat),
// nothing is available: -3 and a frame rate of 0. Runs in a child process,
// since the libraries are looked for once per process.
TEST(MediaDecoder, WithoutTheLibraries) {
    if (getenv("VS_TEST_NO_MEDIA_LIBRARIES")) {
        EXPECT_EQ(vs_mf_available(), 0);
        float* p = (float*)1;
        uint64_t n = 5;
        char msg[512] = "untouched";
        EXPECT_EQ(vs_mf_decode("/nonexistent.mp3", 16000, &p, &n, msg, sizeof msg), -3);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(n, 0u);
        EXPECT_STREQ(msg, "");
        EXPECT_EQ(vs_mf_frame_rate("/nonexistent.mp4"), 0.0);
        return;
    }
    std::string dir = path_of("fakelibs");
    ASSERT_TRUE(run("mkdir -p '" + dir + "' && ln -sf \"$(ls /lib/x86_64-linux-gnu/libz.so.1 /usr/lib/x86_64-linux-gnu/libz.so.1 2>/dev/null | head -1)\" '" + dir +
                    "/libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR) + "'"));
    char self[4096];
    ssize_t k = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(k, 0);
    self[k] = 0;
    std::string cmd = "VS_TEST_NO_MEDIA_LIBRARIES=1 LD_LIBRARY_PATH='" + dir + "' '" + self +
                      "' --gtest_filter=MediaDecoder.WithoutTheLibraries";
    EXPECT_TRUE(run(cmd)) << cmd;
}

}  // namespace
