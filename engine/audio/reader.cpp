// WAV, RF64, AIFF and AIFF-C reader.
//
// The header is parsed strictly front to back and the data is read the same
// way, so standard input and pipes work: the reader never seeks. No size read
// from a header decides an allocation; the one buffer has a fixed size.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "audio/audio.h"
#include "include/vesmer_engine.h"
#include "platform/platform.h"

namespace {

// Upper limit on one refill in vs_audio_read. It far exceeds the 2,048-byte largest frame, so a
// full buffer holds at least 32 whole frames and a refill can complete a split one.
constexpr size_t kBufferBytes = 65536;
constexpr size_t kSkipBlock = 4096;
constexpr size_t kPhrase = 160;

}  // namespace

// One open reader. The memory comes zeroed from calloc, and the WAV path relies on this: it leaves
// big_endian and signed8 alone, so zero has to mean little-endian with unsigned 8-bit samples.
struct vs_audio {
    FILE* file;
    // Non-zero when close_file must fclose the file. vs_audio_open passes 0 for standard input, so
    // closing the reader leaves stdin open.
    int owns_file;
    vs_audio_info info;
    uint32_t bytes_per_frame;
    uint64_t data_left;   // bytes of sample data not yet read from the file
    int unknown_length;
    int big_endian;
    int signed8;          // AIFF's 8-bit samples are signed, WAV's unsigned
    uint64_t promised;    // frames the header promised
    // Set when fewer frames exist than the header promised: either while parsing an SSND chunk
    // that is too small, or when a read of known length stops early.
    int short_data;
    int read_error;
    // Set after a short fread. Later calls then return what is buffered without touching the file
    // again.
    int ended;
    // Bytes from pos up to fill have been read but not converted. pos <= fill <= kBufferBytes
    // holds throughout, and a frame split by the end of the buffer waits here for the next refill.
    size_t fill;
    size_t pos;
    // Decoded value for each possible byte, filled at open for A-law and mu-law and left at zero
    // for the other formats.
    float law[256];
    uint8_t buffer[kBufferBytes];
};

namespace {

// Parse state: the reader plus the phrase of the first failure.
struct Parse {
    vs_audio* a;
    char phrase[kPhrase];
};

// Returns false so that a parser can record the reason and give up in one statement. The phrase
// has no file name; vs_audio_open_stream adds it in front.
__attribute__((format(printf, 2, 3))) bool fail(Parse& p, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vs_vformat(p.phrase, sizeof p.phrase, fmt, ap);
    va_end(ap);
    return false;
}

// End of file and a read error both give false here, so during header parsing the caller's phrase
// describes either as missing bytes.
bool read_exact(vs_audio* a, void* dst, size_t n) {
    return fread(dst, 1, n, a->file) == n;
}

// Reads through n bytes in small blocks (a chunk we do not use, or padding).
bool skip(vs_audio* a, uint64_t n) {
    uint8_t block[kSkipBlock];
    while (n > 0) {
        size_t k = n < kSkipBlock ? (size_t)n : kSkipBlock;
        if (!read_exact(a, block, k)) return false;
        n -= k;
    }
    return true;
}

// The readers below assemble values byte by byte, so they work on unaligned header fields and on a
// host of either byte order.
uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return (uint32_t)le16(p) | (uint32_t)le16(p + 2) << 16; }
uint64_t le64(const uint8_t* p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }
uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return (uint32_t)be16(p) << 16 | be16(p + 2); }
uint64_t be64(const uint8_t* p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

bool is_id(const uint8_t* p, const char* id) { return memcmp(p, id, 4) == 0; }

// ITU-T G.711 expansions to 16-bit linear values.
int16_t mulaw_to_linear(uint8_t byte) {
    // Mu-law bytes are stored inverted. After inversion, bit 7 is the sign, bits 4 to 6 the shift
    // and bits 0 to 3 the step. The bias 0x84 is added before the shift and taken off after: 0x00
    // becomes 0xFF, (120 + 132) << 7 = 32256, giving -32124, while 0xFF gives 0.
    int u = ~byte & 0xFF;
    int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return (int16_t)((u & 0x80) ? 0x84 - t : t - 0x84);
}

// The XOR with 0x55 undoes the bit toggling of A-law. Segments 0 and 1 are not shifted, and a set
// top bit means positive, unlike mu-law. For example 0xD5 becomes 0x80 and gives +8; 0x2A becomes
// 0x7F and gives -((240 + 264) << 6) = -32256.
int16_t alaw_to_linear(uint8_t byte) {
    int a = byte ^ 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0) t += 8;
    else if (seg == 1) t += 0x108;
    else t = (t + 0x108) << (seg - 1);
    return (int16_t)((a & 0x80) ? t : -t);
}

// Sets the layout once the header is known; bytes per frame is at most 2,048.
void set_layout(vs_audio* a, uint32_t rate, uint32_t channels, uint32_t format, uint32_t bytes) {
    a->info.sample_rate = rate;
    a->info.channels = channels;
    a->info.format = format;
    a->info.bytes_per_sample = bytes;
    a->bytes_per_frame = channels * bytes;
}

// Records where the data begins: size bytes of samples, or a stream.
void set_data(vs_audio* a, uint64_t size, int unknown) {
    if (unknown) {
        // A stream is read until the file ends. data_left stays at its maximum because
        // vs_audio_read does not count it down when the length is unknown.
        a->unknown_length = 1;
        a->info.frames = VS_AUDIO_UNKNOWN;
        a->promised = VS_AUDIO_UNKNOWN;
        a->data_left = UINT64_MAX;
        return;
    }
    // Needs set_layout first, since it divides by the frame size. A trailing partial frame is
    // dropped: 1,001 bytes of 4-byte frames give 250 frames and data_left 1,000, so data_left
    // starts as a whole number of frames.
    a->info.frames = size / a->bytes_per_frame;
    a->promised = a->info.frames;
    a->data_left = a->info.frames * a->bytes_per_frame;
}

// ---- WAV and RF64 --------------------------------------------------------

const uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

bool parse_fmt(Parse& p, uint32_t size) {
    vs_audio* a = p.a;
    uint8_t f[40] = {0};
    uint32_t take = size < 40 ? size : 40;
    // Chunks are padded to an even length, so an odd size has one more byte to pass. The sum is
    // made in 64 bits, or a size of 0xFFFFFFFF plus its padding would wrap to 0.
    if (!read_exact(a, f, take) || !skip(a, (uint64_t)(size - take) + (size & 1)))
        return fail(p, "a fmt chunk cut short");
    if (size < 16) return fail(p, "a %u-byte fmt chunk (16 at least)", size);
    uint32_t format = le16(f);
    uint32_t channels = le16(f + 2);
    uint32_t rate = le32(f + 4);
    uint32_t block = le16(f + 12);
    uint32_t bits = le16(f + 14);
    uint32_t valid = bits;
    bool extensible = format == 0xFFFE;
    if (extensible) {
        // The extension must reach the end of the 16-byte GUID at offset 24. Its first two bytes
        // hold the real format code, and the other 14 must match kGuidTail for that code to count.
        if (size < 40 || le16(f + 16) < 22)
            return fail(p, "a WAVE_FORMAT_EXTENSIBLE fmt chunk too short to hold its format");
        if (memcmp(f + 26, kGuidTail, sizeof kGuidTail) != 0)
            return fail(p, "an extensible format that is not one of the standard ones");
        valid = le16(f + 18);
        format = le16(f + 24);
    }
    if (format != VS_AUDIO_PCM && format != VS_AUDIO_FLOAT && format != VS_AUDIO_ALAW &&
        format != VS_AUDIO_MULAW)
        return fail(p, "format 0x%04x; this reads PCM, float, A-law and mu-law", format);
    if (channels < 1 || channels > 256) return fail(p, "%u channels", channels);
    if (rate == 0) return fail(p, "a sample rate of 0");
    if (block == 0 || block % channels != 0)
        return fail(p, "a block of %u bytes for %u channels", block, channels);
    // Container bytes per sample. The checks above make it at least 1 and leave no remainder.
    uint32_t g = block / channels;
    bool ok;
    // Plain PCM rounds its bits up to whole bytes, so 12 bits fit a 2-byte container. Extensible
    // PCM states the container in bits and the used part in valid, so 20 valid bits in a 24-bit,
    // 3-byte container pass.
    if (format == VS_AUDIO_PCM)
        ok = g <= 4 && valid != 0 &&
             (extensible ? 8 * g == bits && bits >= valid : (bits + 7) / 8 == g);
    else if (format == VS_AUDIO_FLOAT)
        ok = (g == 4 || g == 8) && 8 * g == bits;
    else
        ok = g == 1 && bits == 8;
    if (!ok) return fail(p, "%u-bit samples in %u bytes for format %u", bits, g, format);
    set_layout(a, rate, channels, format, g);
    return true;
}

bool parse_wav(Parse& p, bool rf64) {
    vs_audio* a = p.a;
    bool have_fmt = false;
    uint64_t ds64_data = 0;
    for (bool first = true;; first = false) {
        uint8_t h[8];
        if (!read_exact(a, h, 8)) return fail(p, have_fmt ? "no data chunk" : "no fmt chunk");
        uint32_t size = le32(h + 4);
        // The ds64 chunk must come first because its 64-bit data size is needed as soon as the
        // data chunk header is met, and the reader cannot go back.
        if (rf64 && first) {
            if (!is_id(h, "ds64")) return fail(p, "an RF64 file whose first chunk is not ds64");
            uint8_t d[24];
            // The size test runs first, so size - 24 cannot wrap below zero.
            if (size < 24 || !read_exact(a, d, 24) ||
                !skip(a, (uint64_t)(size - 24) + (size & 1)))
                return fail(p, "a short ds64 chunk");
            ds64_data = le64(d + 8);
            continue;
        }
        if (is_id(h, "fmt ")) {
            if (have_fmt) return fail(p, "two fmt chunks");
            if (!parse_fmt(p, size)) return false;
            have_fmt = true;
        } else if (is_id(h, "data")) {
            if (!have_fmt) return fail(p, "a data chunk before the fmt chunk");
            // A size of all ones means an unknown length in plain WAV, as writers to a pipe leave
            // it. In RF64 it means that the real size is the one taken from ds64; any other size
            // is used as it stands.
            if (size == 0xFFFFFFFFu && !rf64) set_data(a, 0, 1);
            else set_data(a, size == 0xFFFFFFFFu ? ds64_data : size, 0);
            // Returns with the file at the first sample byte. Chunks after the data are left
            // unread.
            return true;
        } else if (!skip(a, (uint64_t)size + (size & 1))) {
            return fail(p, "a %.4s chunk cut short", (const char*)h);
        }
    }
}

// ---- AIFF and AIFF-C -----------------------------------------------------

struct Compression {
    char type[5];
    uint32_t format;
    uint32_t bytes;  // 0: from the sample size
    int little_endian;
};

// A byte count of 0 means that parse_comm works it out from the bit depth. The first entry also
// serves as the default for plain AIFF, which has no compression field.
const Compression kCompressions[] = {
    {"NONE", VS_AUDIO_PCM, 0, 0},   {"twos", VS_AUDIO_PCM, 0, 0},
    {"in24", VS_AUDIO_PCM, 3, 0},   {"in32", VS_AUDIO_PCM, 4, 0},
    {"sowt", VS_AUDIO_PCM, 0, 1},   {"fl32", VS_AUDIO_FLOAT, 4, 0},
    {"FL32", VS_AUDIO_FLOAT, 4, 0}, {"fl64", VS_AUDIO_FLOAT, 8, 0},
    {"FL64", VS_AUDIO_FLOAT, 8, 0}, {"ulaw", VS_AUDIO_MULAW, 1, 0},
    {"ULAW", VS_AUDIO_MULAW, 1, 0}, {"alaw", VS_AUDIO_ALAW, 1, 0},
    {"ALAW", VS_AUDIO_ALAW, 1, 0},
};

// The 80-bit extended sample rate as a whole number of hertz below 2^32.
bool parse_rate(Parse& p, const uint8_t* x, uint32_t* rate) {
    uint32_t exponent = be16(x) & 0x7FFF;
    uint64_t mantissa = be64(x + 2);
    if (x[0] & 0x80) return fail(p, "a negative sample rate");
    if (exponent == 0 && mantissa == 0) return fail(p, "a sample rate of 0");
    if (exponent == 0x7FFF) return fail(p, "a sample rate that is infinite or not a number");
    if (!(mantissa >> 63)) return fail(p, "a sample rate that is not a normalized number");
    if (exponent < 0x3FFF) return fail(p, "a sample rate below 1 Hz");
    if (exponent > 16414) return fail(p, "a sample rate of 2^32 Hz or more");
    // The value is mantissa * 2^(exponent - 0x3FFF - 63), so the whole hertz lie above this many
    // low bits. For 44,100 Hz the exponent is 0x400E, which gives a shift of 48, and the mantissa
    // is 0xAC44 << 48.
    uint32_t shift = 63 - (exponent - 0x3FFF);  // 32 .. 63
    // Any bit set below the shift is a fraction of a hertz, which the integer rate could not hold.
    if (mantissa & ((1ull << shift) - 1))
        return fail(p, "a sample rate that is not a whole number of hertz");
    *rate = (uint32_t)(mantissa >> shift);
    return true;
}

bool parse_comm(Parse& p, uint32_t size, bool aifc) {
    vs_audio* a = p.a;
    uint32_t least = aifc ? 22 : 18;
    if (size < least) return fail(p, "a %u-byte COMM chunk (%u at least)", size, least);
    uint8_t c[22] = {0};
    uint32_t take = size < 22 ? size : 22;
    if (!read_exact(a, c, take) || !skip(a, (uint64_t)(size - take) + (size & 1)))
        return fail(p, "a COMM chunk cut short");
    uint32_t channels = be16(c);
    uint32_t frames = be32(c + 2);
    uint32_t bits = be16(c + 6);
    uint32_t rate = 0;
    if (!parse_rate(p, c + 8, &rate)) return false;
    if (channels < 1 || channels > 256) return fail(p, "%u channels", channels);

    Compression comp = kCompressions[0];
    if (aifc) {
        const Compression* found = nullptr;
        for (const Compression& k : kCompressions)
            if (memcmp(k.type, c + 18, 4) == 0) found = &k;
        if (!found) {
            // The four type bytes come from the file and may be unprintable, so those outside
            // printable ASCII are shown as '?' in the message.
            char shown[5];
            for (int i = 0; i < 4; ++i)
                shown[i] = c[18 + i] >= 0x20 && c[18 + i] <= 0x7E ? (char)c[18 + i] : '?';
            shown[4] = 0;
            return fail(p,
                        "AIFF-C compression '%s'; this reads uncompressed PCM, float, A-law and "
                        "mu-law",
                        shown);
        }
        comp = *found;
    }
    uint32_t bytes = comp.bytes;
    if (comp.format == VS_AUDIO_PCM) {
        // Bit depths round up to whole bytes: 20-bit samples take 3. The next test also rejects a
        // depth too large for a fixed container, such as 32 bits with in24.
        if (bytes == 0) bytes = (bits + 7) / 8;
        if (bits < 1 || bits > 32 || bits > 8 * bytes)
            return fail(p, "%u-bit samples in %u bytes", bits, bytes);
    }
    set_layout(a, rate, channels, comp.format, bytes);
    a->big_endian = !comp.little_endian;
    a->signed8 = 1;
    // Kept here until the SSND chunk shows how many frames are really there.
    a->promised = frames;
    return true;
}

bool parse_aiff(Parse& p, const uint8_t* form_type) {
    vs_audio* a = p.a;
    bool aifc = is_id(form_type, "AIFC");
    if (!aifc && !is_id(form_type, "AIFF")) return fail(p, "an IFF file that is not AIFF");
    bool have_comm = false;
    for (;;) {
        uint8_t h[8];
        if (!read_exact(a, h, 8)) return fail(p, have_comm ? "no SSND chunk" : "no COMM chunk");
        uint32_t size = be32(h + 4);
        if (is_id(h, "COMM")) {
            if (have_comm) return fail(p, "two COMM chunks");
            if (!parse_comm(p, size, aifc)) return false;
            have_comm = true;
        } else if (is_id(h, "SSND")) {
            // The frame size and promised count come from COMM, and without seeking the samples
            // could not be revisited once it turned up.
            if (!have_comm) return fail(p, "an SSND chunk before any COMM chunk");
            if (size != 0 && size < 8) return fail(p, "a %u-byte SSND chunk (8 at least)", size);
            uint8_t s[8];
            if (!read_exact(a, s, 8)) return fail(p, "an SSND chunk cut short");
            uint32_t offset = be32(s);
            // size is at least 8 here when it is not 0, so the subtraction cannot wrap.
            if (size != 0 && size - 8 < offset)
                return fail(p, "an SSND offset of %u in a %u-byte chunk", offset, size);
            if (!skip(a, offset)) return fail(p, "the file ends inside SSND's offset");
            // A size of 0 is taken as a stream of unknown length. The COMM frame count is then
            // replaced by VS_AUDIO_UNKNOWN, and the end of the file ends the samples.
            if (size == 0) {
                set_data(a, 0, 1);
                return true;
            }
            // The smaller count wins. With 4-byte frames, a size of 1,008 and no offset leave 250
            // frames; a promise of 300 delivers 250 and marks the data short, while a promise of
            // 200 ignores the rest.
            uint64_t available = (uint64_t)(size - 8 - offset) / a->bytes_per_frame;
            uint64_t promised = a->promised;
            uint64_t frames = promised < available ? promised : available;
            set_data(a, frames * a->bytes_per_frame, 0);
            // set_data has just overwritten this with the reduced count; vs_audio_check_end must
            // report the header's own figure.
            a->promised = promised;
            if (available < promised) a->short_data = 1;
            return true;
        } else if (!skip(a, (uint64_t)size + (size & 1))) {
            return fail(p, "a %.4s chunk cut short", (const char*)h);
        }
    }
}

void close_file(vs_audio* a) {
    if (a->owns_file && a->file) fclose(a->file);
    a->file = nullptr;
}

// ---- sample conversion ---------------------------------------------------

void convert(const vs_audio* a, const uint8_t* src, float* dst, uint64_t values) {
    // Here values counts samples, not frames, and the channels stay interleaved. src must hold
    // values * bytes_per_sample bytes.
    const uint32_t bytes = a->info.bytes_per_sample;
    if (a->info.format == VS_AUDIO_ALAW || a->info.format == VS_AUDIO_MULAW) {
        for (uint64_t i = 0; i < values; ++i) dst[i] = a->law[src[i]];
        return;
    }
    if (a->info.format == VS_AUDIO_FLOAT) {
        for (uint64_t i = 0; i < values; ++i, src += bytes) {
            // The bits are gathered in an integer, least significant byte first, and then copied
            // with memcpy, which avoids unaligned and wrongly typed access.
            uint64_t bits = 0;
            for (uint32_t k = 0; k < bytes; ++k)
                bits |= (uint64_t)src[a->big_endian ? bytes - 1 - k : k] << (8 * k);
            if (bytes == 4) {
                uint32_t b32 = (uint32_t)bits;
                float f;
                memcpy(&f, &b32, 4);
                dst[i] = f;
            } else {
                double d;
                memcpy(&d, &bits, 8);
                dst[i] = (float)d;
            }
        }
        return;
    }
    // Both 8-bit forms end in the range -1 to 127/128. Unsigned bytes have their zero at 128, so 0
    // gives -1 and 255 gives 127/128.
    if (bytes == 1) {
        if (a->signed8)
            for (uint64_t i = 0; i < values; ++i) dst[i] = (float)(int8_t)src[i] * (1.0f / 128);
        else
            for (uint64_t i = 0; i < values; ++i) dst[i] = ((float)src[i] - 128) * (1.0f / 128);
        return;
    }
    const float scale = bytes == 2 ? 1.0f / 32768 : bytes == 3 ? 1.0f / 8388608 : 1.0f / 2147483648.0f;
    // Moves the sample's sign bit up to bit 31, so the shift back copies it downwards. The 24-bit
    // bytes FF FF FE, big-endian, become 0xFFFFFE00, then -2, and scale to -2/8388608.
    const uint32_t shift = 32 - 8 * bytes;
    for (uint64_t i = 0; i < values; ++i, src += bytes) {
        uint32_t u = 0;
        for (uint32_t k = 0; k < bytes; ++k)
            u |= (uint32_t)src[a->big_endian ? k : bytes - 1 - k] << (8 * (bytes - 1 - k));
        int32_t v = (int32_t)(u << shift) >> shift;  // sign-extend
        dst[i] = (float)v * scale;
    }
}

}  // namespace

extern "C" vs_audio* vs_audio_open(const char* path, vs_audio_info* info, char* errbuf,
                                   size_t errlen) {
    if (!errbuf) errlen = 0;
    if (errlen) errbuf[0] = 0;
    if (!path) {
        if (errlen) vs_format(errbuf, errlen, "no path");
        return nullptr;
    }
    bool std_in = strcmp(path, "-") == 0;
    FILE* file = std_in ? stdin : vs_fopen_utf8(path, "rb");
    if (!file) {
        // Saved at once, since a later library call may change errno.
        int e = errno;
        if (errlen)
            vs_format(errbuf, errlen, "%s: %s", path,
                      e == EILSEQ ? "not a UTF-8 path" : strerror(e));
        return nullptr;
    }
    return vs_audio_open_stream(file, !std_in, path, info, errbuf, errlen);
}

// Takes over the file when owns is set, even on failure: each failing path closes it, so the
// caller must not. On success the file stands at the first sample.
extern "C" vs_audio* vs_audio_open_stream(FILE* file, int owns, const char* name,
                                          vs_audio_info* info, char* errbuf, size_t errlen) {
    if (!errbuf) errlen = 0;
    if (errlen) errbuf[0] = 0;
    vs_audio* a = static_cast<vs_audio*>(calloc(1, sizeof(vs_audio)));
    if (!a) {
        if (owns) fclose(file);
        if (errlen) vs_format(errbuf, errlen, "%s: out of memory", name);
        return nullptr;
    }
    a->file = file;
    a->owns_file = owns;

    Parse p{a, {0}};
    // Container id, a 4-byte total size and the form type. The total size is not checked; the
    // chunks alone decide where the data is.
    uint8_t head[12];
    bool ok;
    if (!read_exact(a, head, 12)) ok = fail(p, "shorter than a WAV or AIFF header");
    else if (is_id(head, "FORM")) ok = parse_aiff(p, head + 8);
    else if ((is_id(head, "RIFF") || is_id(head, "RF64")) && is_id(head + 8, "WAVE"))
        ok = parse_wav(p, is_id(head, "RF64"));
    else ok = fail(p, "not a WAV or AIFF file");
    if (!ok) {
        if (errlen) vs_format(errbuf, errlen, "%s: %s", name, p.phrase);
        close_file(a);
        free(a);
        return nullptr;
    }
    // Decoding all 256 codes once turns the later conversion into a table lookup per sample.
    if (a->info.format == VS_AUDIO_ALAW)
        for (int i = 0; i < 256; ++i) a->law[i] = (float)alaw_to_linear((uint8_t)i) * (1.0f / 32768);
    if (a->info.format == VS_AUDIO_MULAW)
        for (int i = 0; i < 256; ++i) a->law[i] = (float)mulaw_to_linear((uint8_t)i) * (1.0f / 32768);
    if (info) *info = a->info;
    return a;
}

// Returns the number of whole frames written; out needs room for frames * channels floats. Fewer
// than asked means the samples have ended or failed, and vs_audio_check_end tells which.
extern "C" uint64_t vs_audio_read(vs_audio* a, float* out, uint64_t frames) {
    if (!a || !out) return 0;
    const uint32_t bpf = a->bytes_per_frame;
    const uint32_t channels = a->info.channels;
    uint64_t done = 0;
    while (done < frames) {
        if (a->fill - a->pos < bpf) {
            size_t rest = a->fill - a->pos;
            if (a->ended || a->data_left == 0) break;
            // Moves the split frame to the front so the new bytes join it. With 6-byte frames a
            // full buffer holds 10,922 frames and 4 spare bytes, which are kept here.
            memmove(a->buffer, a->buffer + a->pos, rest);
            a->fill = rest;
            a->pos = 0;
            uint64_t want = kBufferBytes - rest;
            uint64_t wanted_frames = frames - done;
            // Asks for no more bytes than this call needs, so a pipe is not made to wait for extra
            // samples. Comparing frame counts first keeps the multiplication from overflowing for
            // a huge request, and rest is below one frame, so w is above 0.
            if (wanted_frames < want / bpf + 1) {
                uint64_t w = wanted_frames * bpf - rest;
                if (w < want) want = w;
            }
            // Stops at the end of the sample data, so chunks that follow it are not decoded as
            // sound.
            if (!a->unknown_length && a->data_left < want) want = a->data_left;
            size_t got = fread(a->buffer + rest, 1, (size_t)want, a->file);
            a->fill += got;
            if (!a->unknown_length) a->data_left -= got;
            // fread comes up short only at the end of the file or on an error. Reaching the end is
            // normal for a stream but means missing samples when the length was known. Whole
            // frames already buffered are still delivered below.
            if (got < want) {
                if (ferror(a->file)) a->read_error = 1;
                else if (!a->unknown_length) a->short_data = 1;
                a->ended = 1;
            }
            if (a->fill < bpf) break;
        }
        uint64_t have = (a->fill - a->pos) / bpf;
        uint64_t n = frames - done < have ? frames - done : have;
        convert(a, a->buffer + a->pos, out + done * channels, n * channels);
        a->pos += (size_t)(n * bpf);
        done += n;
    }
    return done;
}

// Meant to be called once vs_audio_read has returned fewer frames than asked. Earlier, 0 says
// merely that no problem has been met so far. A read error takes priority over missing samples,
// and a null reader gives 0.
extern "C" int vs_audio_check_end(const vs_audio* a, char* errbuf, size_t errlen) {
    if (!errbuf) errlen = 0;
    if (errlen) errbuf[0] = 0;
    if (!a) return 0;
    if (a->read_error) {
        if (errlen) vs_format(errbuf, errlen, "a read error before the end of the samples");
        return -1;
    }
    if (a->short_data) {
        if (errlen)
            vs_format(errbuf, errlen, "the samples end before the %llu frames the header promised",
                      (unsigned long long)a->promised);
        return -1;
    }
    return 0;
}

// Accepts null. The reader's memory is freed in any case, but the file is closed only if the
// reader owns it.
extern "C" void vs_audio_close(vs_audio* a) {
    if (!a) return;
    close_file(a);
    free(a);
}
