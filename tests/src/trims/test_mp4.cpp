#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "media.h"
#include "mp4/trim.h"

namespace vesmer {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes u64(uint64_t v) { Bytes b = u32(uint32_t(v >> 32)), l = u32(uint32_t(v)); b.insert(b.end(), l.begin(), l.end()); return b; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes box(std::string_view type, const Bytes& payload) { return cat({u32(uint32_t(payload.size() + 8)), text(type), payload}); }

// mvhd/mdhd version 0 with the timescale at payload offset 12.
Bytes timescale_box(std::string_view type, uint32_t scale, uint32_t duration = 0) {
  return box(type, cat({Bytes(12, 0), u32(scale), u32(duration)}));
}
Bytes hdlr(std::string_view kind) { return box("hdlr", cat({Bytes(8, 0), text(kind), Bytes(12, 0)})); }

struct Edit { uint32_t duration; int32_t media_time; };
Bytes elst(const std::vector<Edit>& edits) {
  Bytes p = cat({u32(0), u32(uint32_t(edits.size()))});
  for (auto& e : edits) p = cat({p, u32(e.duration), u32(uint32_t(e.media_time)), u32(0x10000)});
  return box("elst", p);
}

Bytes smpb_udta(std::string_view tag_text) {
  Bytes name = box("name", cat({u32(0), text("iTunSMPB")}));
  Bytes data = box("data", cat({u32(1), u32(0), text(tag_text)}));
  Bytes item = box("----", cat({box("mean", cat({u32(0), text("com.apple.iTunes")})), name, data}));
  return box("udta", box("meta", cat({u32(0), box("ilst", item)})));
}

// moov with a video track first, then a sound track at 44.1 kHz; movie timescale 1000.
// `samples` is the sound track's own length (its mdhd duration), 0 when not known.
Bytes moov(const Bytes& edts, const Bytes& extra_moov = {}, const Bytes& extra_track = {}, uint32_t samples = 0) {
  Bytes video = box("trak", box("mdia", cat({timescale_box("mdhd", 90000), hdlr("vide")})));
  Bytes sound =
      box("trak", cat({edts, box("mdia", cat({timescale_box("mdhd", 44100, samples), hdlr("soun")})), extra_track}));
  return cat({timescale_box("mvhd", 1000), video, sound, extra_moov});
}

std::optional<Trim> track(const Bytes& moov_payload) { return read_audio_track(moov_payload); }

TEST(Mp4, EditLists) {
  // [empty 0.5 s, normal]: lead 0.5 s, skip 2112 samples, 2 s kept.
  auto t = track(moov(box("edts", elst({{500, -1}, {2000, 2112}}))));
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->lead_s, 0.5);
  EXPECT_DOUBLE_EQ(t->skip_s, 2112.0 / 44100);
  EXPECT_TRUE(t->has_length);
  EXPECT_DOUBLE_EQ(t->length_s, 2.0);
  std::vector<float> out(48000, 1.0f);
  trim_samples(out, *t);
  ASSERT_EQ(out.size(), 8000u + 32000u);
  EXPECT_EQ(out[7999], 0.0f);
  EXPECT_EQ(out[8000], 1.0f);

  const std::string tag = " 00000000 00000840 000001C4 00000000001CFE7C 00000000";
  struct Case { const char* name; Bytes edts; bool some; } cases[] = {
      {"normal, normal", box("edts", elst({{1000, 0}, {1000, 0}})), false},
      {"no entries", box("edts", elst({})), false},
      {"odd media time", box("edts", elst({{1000, -2}, {1000, 0}})), false},
      {"only empty", box("edts", elst({{1000, -1}})), false},
      {"lead 700 s", box("edts", elst({{700000, -1}, {1000, 0}})), false},
      {"zero length", box("edts", elst({{0, 1024}})), true},
  };
  for (auto& c : cases) {
    // A tag is present too: an edit list, even a useless one, decides alone.
    auto r = track(moov(c.edts, smpb_udta(tag)));
    EXPECT_EQ(bool(r), c.some) << c.name;
  }
  auto zero = track(moov(box("edts", elst({{0, 1024}}))));
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->has_length);
}

TEST(Mp4, ITunSmpbTag) {
  const std::string tag = " 00000000 00000840 000001C4 00000000001CFE7C 00000000 00000000";
  for (bool in_track : {false, true}) {
    auto t = in_track ? track(moov({}, {}, smpb_udta(tag))) : track(moov({}, smpb_udta(tag)));
    ASSERT_TRUE(t);
    EXPECT_DOUBLE_EQ(t->skip_s, 2112.0 / 44100);
    EXPECT_DOUBLE_EQ(t->length_s, 1900156.0 / 44100);
    EXPECT_TRUE(t->has_length);
    EXPECT_EQ(t->lead_s, 0);
  }
  struct Case { std::string text; bool some; } cases[] = {
      {"\xE2\x80\x83+0 840 1c4 +1CFE7C", true},  // em space, plus signs, lower case
      {"0 840 1C4 0", false},                      // length 0
      {"0 840 1C4", false},                        // three fields
      {"0 840 1G4 1CFE7C", false},
      {"0 840 1C4 10000000000000000", false},       // beyond 64 bits
      {"0 840 1C4 \xFF", false},                   // not UTF-8
  };
  for (auto& c : cases) EXPECT_EQ(bool(track(moov({}, smpb_udta(c.text)))), c.some) << c.text;
}

TEST(Mp4, BoxSizesAreChecked) {
  Bytes good = box("free", Bytes(4, 0));
  EXPECT_TRUE(box_children(good));
  EXPECT_TRUE(box_children(cat({good, Bytes(7, 0)})));          // fewer than 8 trailing bytes
  EXPECT_FALSE(box_children(cat({u32(7), text("free")})));     // below the header
  EXPECT_FALSE(box_children(cat({u32(100), text("free")})));   // past the end
  EXPECT_FALSE(box_children(cat({u32(1), text("free"), u32(0)})));  // large size needs 16 bytes
  EXPECT_FALSE(box_children(cat({u32(1), text("free"), u64(~0ull)})));
  auto large = box_children(cat({u32(1), text("free"), u64(20), u32(9)}));
  ASSERT_TRUE(large);
  EXPECT_EQ((*large)[0].payload.size(), 4u);
  auto rest = box_children(cat({u32(0), text("mdat"), Bytes(5, 1)}));
  ASSERT_TRUE(rest);
  EXPECT_EQ((*rest)[0].payload.size(), 5u);
}

TEST(Mp4, FilesAndTheirTopLevel) {
  auto dir = test::temp_folder("mp4files");
  Bytes ftyp = box("ftyp", text("M4A mp42"));
  Bytes m = box("moov", moov(box("edts", elst({{1000, 1024}}))));
  test::write_bytes(dir / "ok.m4a", cat({ftyp, box("mdat", Bytes(100, 0)), m}));
  auto t = mp4_gapless(dir / "ok.m4a");
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->skip_s, 1024.0 / 44100);
  // Large-size mdat before moov.
  test::write_bytes(dir / "large.m4a", cat({ftyp, u32(1), text("mdat"), u64(16 + 3), Bytes(3, 0), m}));
  EXPECT_TRUE(mp4_gapless(dir / "large.m4a"));
  // A top-level box that claims more than the file holds.
  test::write_bytes(dir / "short.m4a", cat({ftyp, u32(1000), text("mdat"), m}));
  EXPECT_FALSE(mp4_gapless(dir / "short.m4a"));
  test::write_bytes(dir / "none.m4a", ftyp);
  EXPECT_FALSE(mp4_gapless(dir / "none.m4a"));
  EXPECT_FALSE(mp4_gapless(dir / "missing.m4a"));

  // AAC as ffmpeg writes it: an edit list that skips the encoder's priming.
  const auto wav = dir / "t.wav", m4a = dir / "t.m4a";
  ASSERT_TRUE(test::run("sox -n -r 44100 -c 1 -b 16 " + test::quoted(wav) + " synth 1 sine 300"));
  ASSERT_TRUE(test::run("ffmpeg -nostdin -y -i " + test::quoted(wav) + " -c:a aac -b:a 96k " + test::quoted(m4a)));
  t = mp4_gapless(m4a);
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->skip_s, 1024.0 / 44100, 1e-9);
  EXPECT_TRUE(t->has_length);
  EXPECT_NEAR(t->length_s, 1.0, 0.001);
  std::filesystem::remove_all(dir);
}

TEST(Mp4, TrimSamplesRounding) {
  std::vector<float> s(100);
  for (size_t i = 0; i < s.size(); ++i) s[i] = float(i);
  struct Case { Trim trim; size_t size; float first; } cases[] = {
      {{false, 0, 0, 0}, 100, 0},
      {{false, 0, 0, 2.5 / 16000}, 97, 3},          // 2.5 rounds away from zero
      {{true, 10.0 / 16000, 0, 1.0 / 16000}, 10, 1},
      {{false, 0, 0, 1.0}, 0, 0},                    // skip beyond the end
      {{false, 0, 0, -5}, 100, 0},
      {{false, 0, 0, NAN}, 100, 0},
      {{true, 1e300, NAN, 1e300}, 0, 0},
      {{false, 0, 1.0 / 16000, 0}, 101, 0},
  };
  for (auto& c : cases) {
    std::vector<float> out = s;
    trim_samples(out, c.trim);
    ASSERT_EQ(out.size(), c.size) << c.trim.skip_s;
    if (c.size) { EXPECT_EQ(out[0], c.first); }
  }
  // A lead above 600 s is held to 600 s.
  std::vector<float> none;
  trim_samples(none, Trim{false, 0, 700, 0});
  EXPECT_EQ(none.size(), 600u * 16000);
}

TEST(Mp4, TrimSamplesCutsInPlace) {
  // A long recording is never copied: the cut keeps the vector's own memory.
  std::vector<float> s(1000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = float(i);
  const float* held = s.data();
  trim_samples(s, Trim{true, 800.0 / 16000, 0, 100.0 / 16000});
  ASSERT_EQ(s.size(), 800u);
  EXPECT_EQ(s.data(), held);
  EXPECT_EQ(s[0], 100.0f);
  EXPECT_EQ(s[799], 899.0f);

  // A lead no longer than the skip fits in the same memory.
  trim_samples(s, Trim{false, 0, 10.0 / 16000, 50.0 / 16000});
  ASSERT_EQ(s.size(), 760u);
  EXPECT_EQ(s.data(), held);
  EXPECT_EQ(s[9], 0.0f);
  EXPECT_EQ(s[10], 150.0f);
  EXPECT_EQ(s[759], 899.0f);

  // A longer one moves the samples up behind it, still in place while they fit.
  trim_samples(s, Trim{false, 0, 100.0 / 16000, 0});
  ASSERT_EQ(s.size(), 860u);
  EXPECT_EQ(s.data(), held);
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_EQ(s[109], 0.0f);
  EXPECT_EQ(s[110], 150.0f);
  EXPECT_EQ(s[859], 899.0f);

  // A cut keeping under half of what is held gives the rest back.
  trim_samples(s, Trim{true, 100.0 / 16000, 0, 110.0 / 16000});
  ASSERT_EQ(s.size(), 100u);
  EXPECT_EQ(s.capacity(), 100u);
  EXPECT_EQ(s[0], 150.0f);
  EXPECT_EQ(s[99], 249.0f);
}

uint32_t be32_at(std::span<const uint8_t> p, size_t at) {
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

// The sound track's own length as the bytes say (a mutation may change it too): its mdhd duration
// in samples of its timescale, with one tick of the movie's timescale for the edit list's
// rounding. None when its boxes do not parse or it says 0 (not known).
struct Own {
  double samples, scale, tick;
};
std::optional<Own> own_length(const Bytes& moov_payload) {
  auto mvhd = find_box(moov_payload, "mvhd");
  auto children = box_children(moov_payload);
  if (!mvhd || !children || mvhd->payload.size() < 16 || mvhd->payload[0] != 0) return std::nullopt;
  const double movie_scale = be32_at(mvhd->payload, 12);
  for (const auto& trak : *children) {
    if (trak.type != "trak") continue;
    auto mdia = find_box(trak.payload, "mdia");
    if (!mdia) continue;
    auto hdlr = find_box(mdia->payload, "hdlr");
    auto mdhd = find_box(mdia->payload, "mdhd");
    if (!hdlr || !mdhd || hdlr->payload.size() < 12 || mdhd->payload.size() < 20 ||
        std::memcmp(hdlr->payload.data() + 8, "soun", 4) != 0 || mdhd->payload[0] != 0)
      continue;
    const double scale = be32_at(mdhd->payload, 12), samples = be32_at(mdhd->payload, 16);
    if (samples == 0 || scale == 0 || movie_scale == 0) return std::nullopt;
    return Own{samples, scale, scale / movie_scale};
  }
  return std::nullopt;
}

TEST(Mp4, MutatedMoovsNeverReadOutsideTheirBytes) {
  // 2 s of sound after 2112 samples of priming, 452 of padding after it: the track holds 90,764.
  const std::string tag = " 0 840 1C4 15888";
  Bytes base = moov(box("edts", elst({{500, -1}, {2000, 2112}})), smpb_udta(tag), smpb_udta(tag), 90764);
  std::mt19937 rng(11);
  int trims = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes b = base;
    const int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits; ++e) b[rng() % b.size()] = uint8_t(rng());
    if (rng() % 5 == 0) b.resize(rng() % b.size());
    auto t = read_audio_track(b);
    if (!t) continue;
    ++trims;
    // A trim of a damaged file still cuts inside the samples the track says it holds.
    SCOPED_TRACE(round);
    EXPECT_TRUE(std::isfinite(t->skip_s) && t->skip_s >= 0) << t->skip_s;
    EXPECT_TRUE(std::isfinite(t->lead_s) && t->lead_s >= 0 && t->lead_s <= 600) << t->lead_s;
    EXPECT_TRUE(!t->has_length || (std::isfinite(t->length_s) && t->length_s > 0)) << t->length_s;
    auto own = own_length(b);
    if (!own) continue;
    const double kept_to = t->skip_s + (t->has_length ? t->length_s : 0);
    EXPECT_LE(kept_to * own->scale, own->samples + own->tick) << t->skip_s << " " << t->length_s;
  }
  EXPECT_GT(trims, 300);  // most mutations leave a trim to check
}

}  // namespace
}  // namespace vesmer
