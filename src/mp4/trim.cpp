/*
 * Works out which part of an MP4 file's sound is meant to be heard, and cuts decoded samples to
 * it. mp4_gapless finds the moov box and hands it to read_audio_track, which takes the cut from
 * the sound track's edit list or, when there is none, from the iTunSMPB tag. The result is a Trim
 * in seconds, so it does not depend on the track's own sample rate; trim_samples later applies it
 * to audio at 16000 samples per second. Boxes are views into the loaded moov buffer, which must
 * outlive them.
 */
#include "mp4/trim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "vesmer/files.h"

namespace vesmer {
namespace {

constexpr double kRate = 16000;
constexpr uint64_t kMaxMoov = 64ull << 20;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// round(x) as a count: negative and NaN give 0, too large saturates.
uint64_t round_count(double x) {
  // Written as a negation so that NaN, which compares false, also ends here.
  if (!(x > 0)) return 0;
  double r = std::round(x);
  // This is 2^64: converting a double that large to uint64_t would be undefined.
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(r);
}

bool read_at(FILE* f, uint64_t offset, uint8_t* out, size_t n) {
  if (offset > uint64_t(std::numeric_limits<off_t>::max())) return false;
  if (fseeko(f, off_t(offset), SEEK_SET) != 0) return false;
  return std::fread(out, 1, n, f) == n;
}

// The timescale of an mvhd or mdhd payload; 0 when it is too short.
uint32_t header_timescale(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  // Version 1 stores its two leading times in 64 bits, so the timescale sits at 4 + 8 + 8 = 20
  // instead of 4 + 4 + 4 = 12.
  if (p[0] == 1) return p.size() >= 24 ? be32(p.data() + 20) : 0;
  return p.size() >= 16 ? be32(p.data() + 12) : 0;
}

// The duration of an mdhd payload in its timescale; 0 when it is too short or not known.
uint64_t header_duration(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  if (p[0] == 1) return p.size() >= 32 ? be64(p.data() + 24) : 0;
  return p.size() >= 20 ? be32(p.data() + 16) : 0;
}

// Accepts empty edits, which add up to leading silence, followed by one edit that plays. Durations
// count in the movie's timescale but media times in the track's: with scales 1000 and 44100, a
// duration of 5000 and a media time of 2112 give a length of 5 s and a skip of about 0.0479 s.
// Both scales must be non-zero.
std::optional<Trim> read_edit_list(std::span<const uint8_t> elst, double movie_scale, double media_scale) {
  if (elst.size() < 8) return std::nullopt;
  const bool v1 = elst[0] == 1;
  const uint32_t count = be32(elst.data() + 4);
  if (count == 0) return std::nullopt;
  const size_t entry = v1 ? 20 : 12;
  const uint32_t n = count < 64 ? count : 64;
  double lead = 0, skip = 0, length = 0;
  bool found = false;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t at = 8 + size_t(i) * entry;
    if (at + entry > elst.size()) return std::nullopt;
    const uint8_t* e = elst.data() + at;
    const double duration = v1 ? double(be64(e)) : double(be32(e));
    // The 32-bit form goes through int32_t first so that 0xFFFFFFFF is sign-extended to -1, the
    // mark of an empty edit.
    const int64_t media_time = v1 ? int64_t(be64(e + 8)) : int64_t(int32_t(be32(e + 4)));
    if (found) return std::nullopt;  // nothing may follow the edit that plays
    if (media_time == -1) {
      lead += duration / movie_scale;
    } else if (media_time >= 0) {
      skip = double(media_time) / media_scale;
      length = duration / movie_scale;
      found = true;
    } else {
      return std::nullopt;
    }
  }
  if (!found) return std::nullopt;
  if (!std::isfinite(lead) || lead < 0 || lead > 600) return std::nullopt;
  if (!std::isfinite(skip) || skip < 0 || skip > 86400) return std::nullopt;
  if (!std::isfinite(length) || length < 0 || length > 86400) return std::nullopt;
  // A zero length leaves has_length false, so trim_samples keeps everything after the skip.
  return Trim{length > 0, length, lead, skip};
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = uint8_t(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    // The last continuation byte is at i + n, so a character cut off by the end of the text is
    // refused.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const uint8_t d = uint8_t(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Refuses overlong forms, values above U+10FFFF and the surrogates U+D800 to U+DFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Length in bytes of a Unicode white-space character at the start of s (valid UTF-8), else 0.
size_t white_space_at(std::string_view s) {
  // Needs a non-empty s; parse_itunsmpb checks its index before each call.
  const uint8_t c = uint8_t(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (uint8_t(s[1]) == 0x85 || uint8_t(s[1]) == 0xA0)) return 2;
  if (c == 0xE1 && s.size() >= 3 && uint8_t(s[1]) == 0x9A && uint8_t(s[2]) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && s.size() >= 3) {
    const uint8_t b = uint8_t(s[1]), d = uint8_t(s[2]);
    if (b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;  // U+2000-200A, 2028, 2029, 202F
    if (b == 0x81 && d == 0x9F) return 3;                                             // U+205F
  }
  if (c == 0xE3 && s.size() >= 3 && uint8_t(s[1]) == 0x80 && uint8_t(s[2]) == 0x80) return 3;  // U+3000
  return 0;
}

std::optional<uint64_t> parse_hex(std::string_view field) {
  if (!field.empty() && field[0] == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : field) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return std::nullopt;
    // With any of the top four bits set, the shift would lose them. Leading zeros cost nothing, so
    // a field may be longer than 16 digits.
    if (v >> 60) return std::nullopt;
    v = v << 4 | uint64_t(d);
  }
  return v;
}

// The tag text of the first "----" item named iTunSMPB in this container, when the
// container has udta/meta/ilst; `stop` is set when ilst itself does not parse.
std::optional<std::span<const uint8_t>> find_smpb_data(std::span<const uint8_t> container, bool& decided,
                                                       bool& stop) {
  auto udta = find_box(container, "udta");
  if (!udta) return std::nullopt;
  auto meta = find_box(udta->payload, "meta");
  if (!meta || meta->payload.size() < 4) return std::nullopt;
  // The first four bytes of meta are its version and flags; its child boxes start behind them.
  auto ilst = find_box(meta->payload.subspan(4), "ilst");
  if (!ilst) return std::nullopt;
  auto items = box_children(ilst->payload);
  if (!items) { stop = true; return std::nullopt; }
  for (const auto& item : *items) {
    if (item.type != "----") continue;
    auto parts = box_children(item.payload);
    if (!parts) continue;
    bool named = false;
    for (const auto& part : *parts)
      if (part.type == "name" && part.payload.size() == 12 &&
          std::string_view(reinterpret_cast<const char*>(part.payload.data()) + 4, 8) == "iTunSMPB")
        named = true;
    if (!named) continue;
    // Set before looking for the data part, so that a named item without one still ends the search
    // instead of passing it on to the next container.
    decided = true;
    for (const auto& part : *parts)
      if (part.type == "data") return part.payload;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Skip and length are limited to the samples there are; lead adds silence in front. For 80000
// samples, a skip of 0.0479 s (766 samples) and a length of 4.9 s (78400), samples 766 to 79165
// remain. If memory for a longer result runs out, the samples stay as they were.
void trim_samples(std::vector<float>& samples, const Trim& trim) {
  const uint64_t n = samples.size();
  uint64_t skip = round_count(trim.skip_s * kRate);
  if (skip > n) skip = n;
  uint64_t count = n - skip;
  if (trim.has_length) {
    const uint64_t length = round_count(trim.length_s * kRate);
    if (length < count) count = length;
  }
  double lead_s = trim.lead_s;
  // NaN would slip through both comparisons of the clamp below.
  if (std::isnan(lead_s)) lead_s = 0;
  lead_s = lead_s < 0 ? 0 : lead_s > 600 ? 600 : lead_s;
  const uint64_t lead = round_count(lead_s * kRate);
  if (lead == 0 && skip == 0 && count == n) return;
  if (lead + count > n) {
    try {
      samples.reserve(size_t(lead + count));
      samples.resize(size_t(lead + count));
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  // Taken after the resize, which may move the storage. The kept samples move before the silence
  // is written, since the silence can cover places they still occupy; the ranges may overlap,
  // hence memmove.
  float* data = samples.data();
  if (count > 0) std::memmove(data + lead, data + skip, size_t(count) * sizeof(float));
  std::fill(data, data + lead, 0.0f);
  samples.resize(size_t(lead + count));
  // A cut that keeps little of a long recording gives the rest back.
  if (samples.size() < samples.capacity() / 2) samples.shrink_to_fit();
}

// Splits a payload into the boxes that lie back to back in it. Fewer than 8 bytes left at the end
// are ignored and an empty payload gives an empty list; a size that does not fit gives none for
// the whole payload.
std::optional<std::vector<Mp4Box>> box_children(std::span<const uint8_t> payload) {
  std::vector<Mp4Box> boxes;
  size_t at = 0;
  while (payload.size() - at >= 8) {
    const size_t left = payload.size() - at;
    const uint8_t* h = payload.data() + at;
    uint64_t size = be32(h);
    size_t header = 8;
    // Size 1 means that a 64-bit size follows the type; size 0 means that the box runs to the end.
    if (size == 1) {
      if (left < 16) return std::nullopt;
      size = be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    // A size of at least the header makes the loop advance, and one within what is left keeps the
    // unsigned subtraction in its condition from wrapping.
    if (size < header || size > left) return std::nullopt;
    boxes.push_back({std::string_view(reinterpret_cast<const char*>(h) + 4, 4),
                     payload.subspan(at + header, size_t(size) - header)});
    at += size_t(size);
  }
  return boxes;
}

// Gives the first match, yet needs the whole payload to parse, including boxes behind the match.
std::optional<Mp4Box> find_box(std::span<const uint8_t> payload, std::string_view type) {
  auto boxes = box_children(payload);
  if (!boxes) return std::nullopt;
  for (const auto& b : *boxes)
    if (b.type == type) return b;
  return std::nullopt;
}

// The first track whose handler is "soun" decides, and later tracks are not looked at. A track
// without an mdia box before it ends the search with none, while one whose mdia does not parse is
// passed over.
std::optional<Trim> read_audio_track(std::span<const uint8_t> moov) {
  auto children = box_children(moov);
  if (!children) return std::nullopt;
  const Mp4Box* mvhd = nullptr;
  for (const auto& b : *children)
    if (b.type == "mvhd") { mvhd = &b; break; }
  if (!mvhd) return std::nullopt;
  const uint32_t movie_scale = header_timescale(mvhd->payload);
  if (movie_scale == 0) return std::nullopt;

  for (const auto& trak : *children) {
    if (trak.type != "trak") continue;
    auto track = box_children(trak.payload);
    if (!track) return std::nullopt;
    const Mp4Box* mdia = nullptr;
    for (const auto& b : *track)
      if (b.type == "mdia") { mdia = &b; break; }
    if (!mdia) return std::nullopt;
    auto media = box_children(mdia->payload);
    if (!media) continue;
    const Mp4Box* hdlr = nullptr;
    const Mp4Box* mdhd = nullptr;
    for (const auto& b : *media) {
      if (b.type == "hdlr" && !hdlr) hdlr = &b;
      if (b.type == "mdhd" && !mdhd) mdhd = &b;
    }
    if (!hdlr || hdlr->payload.size() < 12 ||
        std::string_view(reinterpret_cast<const char*>(hdlr->payload.data()) + 8, 4) != "soun")
      continue;
    if (!mdhd) return std::nullopt;
    const uint32_t media_scale = header_timescale(mdhd->payload);
    if (media_scale == 0) return std::nullopt;

    std::optional<Trim> trim;
    auto edts = find_box(trak.payload, "edts");
    auto elst = edts ? find_box(edts->payload, "elst") : std::nullopt;
    // An edit list takes precedence even when read_edit_list refuses it: the tag is not tried
    // then.
    if (elst) {
      trim = read_edit_list(elst->payload, movie_scale, media_scale);
    } else if (auto smpb = read_itunsmpb(moov, trak.payload)) {
      trim = Trim{true, smpb->second / media_scale, 0, smpb->first / media_scale};
    }
    // A cut that reaches past the samples the track holds (by more than the movie's rounding)
    // is not the file's own: it would drop the recording.
    const uint64_t own = header_duration(mdhd->payload);
    // The allowance is one movie tick in track units: 44100 / 1000 = 44.1. An unknown duration (0)
    // skips the check.
    if (trim && own > 0 &&
        (trim->skip_s + (trim->has_length ? trim->length_s : 0)) * media_scale > double(own) + double(media_scale) / movie_scale)
      return std::nullopt;
    return trim;
  }
  return std::nullopt;
}

// Looks in the movie first, then in the track. The first item with the right name is final: if its
// text is unusable, the other container is not tried.
std::optional<std::pair<double, double>> read_itunsmpb(std::span<const uint8_t> moov,
                                                       std::span<const uint8_t> track) {
  for (auto container : {moov, track}) {
    bool decided = false, stop = false;
    auto data = find_smpb_data(container, decided, stop);
    if (stop) return std::nullopt;
    if (!decided) continue;
    if (!data || data->size() < 8) return std::nullopt;
    // The text starts behind 8 bytes of type and locale.
    std::string_view text(reinterpret_cast<const char*>(data->data()) + 8, data->size() - 8);
    if (!valid_utf8(text)) return std::nullopt;
    auto fields = parse_itunsmpb(text);
    if (!fields || (*fields)[3] == 0) return std::nullopt;
    // Field 1 is the samples to skip and field 3 the samples to keep, both at the track's rate;
    // the caller divides them by its timescale.
    return std::pair<double, double>(double((*fields)[1]), double((*fields)[3]));
  }
  return std::nullopt;
}

// Reads the first four hexadecimal fields and ignores what follows; fewer than four give none. The
// text must be valid UTF-8, as white_space_at expects. A field "00000840" becomes 2112.
std::optional<std::vector<uint64_t>> parse_itunsmpb(std::string_view text) {
  std::vector<uint64_t> fields;
  size_t i = 0;
  while (fields.size() < 4) {
    while (i < text.size()) {
      const size_t w = white_space_at(text.substr(i));
      if (!w) break;
      i += w;
    }
    if (i >= text.size()) return std::nullopt;
    size_t end = i;
    while (end < text.size() && !white_space_at(text.substr(end))) ++end;
    auto v = parse_hex(text.substr(i, end - i));
    if (!v) return std::nullopt;
    fields.push_back(*v);
    i = end;
  }
  return fields;
}

std::optional<Trim> mp4_gapless(const std::string& path) {
  uint64_t at = 0;
  auto opened = open_sized(path);
  if (!opened) return std::nullopt;
  FILE* f = opened->file.get();
  const uint64_t file_size = opened->size;
  // Seeks from one top-level box to the next and reads just their headers, so large media data
  // ahead of moov is never loaded. The size check below keeps at within file_size.
  while (file_size - at >= 8) {
    uint8_t h[16];
    if (!read_at(f, at, h, 8)) return std::nullopt;
    uint64_t size = be32(h);
    uint64_t header = 8;
    if (size == 1) {
      if (file_size - at < 16 || !read_at(f, at + 8, h + 8, 8)) return std::nullopt;
      size = be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = file_size - at;
    }
    if (size < header || size > file_size - at) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(h) + 4, 4) == "moov") {
      const uint64_t length = size - header;
      // Checked before the allocation, as the length is the file's claim; more than 64 MiB gives
      // no trim.
      if (length > kMaxMoov) return std::nullopt;
      std::vector<uint8_t> moov(static_cast<size_t>(length));
      if (length && !read_at(f, at + header, moov.data(), moov.size())) return std::nullopt;
      return read_audio_track(moov);
    }
    at += size;
  }
  return std::nullopt;
}

}  // namespace vesmer
