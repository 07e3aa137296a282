// Decoding through the system's media libraries (FFmpeg's libavformat,
// libavcodec and libavutil), loaded at run time so the programs start where
// they are missing, and the frame rate of a video's first video stream.
//
// The stream is delivered as the decoder makes it: edit lists are ignored and
// encoder delay and padding are not skipped, so that the gapless trims of the
// caller apply exactly once. Only the "file" protocol is allowed, so a name
// such as "http:..." or "concat:..." is always a local file.
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "include/vesmer_engine.h"
#include "platform/platform.h"

namespace {

#define VS_STR2(x) #x
#define VS_STR(x) VS_STR2(x)

// The fixed codes of the failures that have no code of the library's own.
constexpr unsigned long kInvalidArg = 0x80070057ul;
constexpr unsigned long kOutOfMemory = 0x8007000Eul;
constexpr unsigned long kFail = 0x80004005ul;

// Every entry point, resolved once per process; all present or all null.
struct Api {
    decltype(&avformat_alloc_context) alloc_format;
    decltype(&avformat_open_input) open_input;
    decltype(&avformat_find_stream_info) find_stream_info;
    decltype(&avformat_close_input) close_input;
    decltype(&av_read_frame) read_frame;
    decltype(&avcodec_find_decoder) find_decoder;
    decltype(&avcodec_alloc_context3) alloc_context;
    decltype(&avcodec_parameters_to_context) parameters_to_context;
    decltype(&avcodec_open2) open2;
    decltype(&avcodec_send_packet) send_packet;
    decltype(&avcodec_receive_frame) receive_frame;
    decltype(&avcodec_free_context) free_context;
    decltype(&av_packet_alloc) packet_alloc;
    decltype(&av_packet_free) packet_free;
    decltype(&av_packet_unref) packet_unref;
    decltype(&av_frame_alloc) frame_alloc;
    decltype(&av_frame_free) frame_free;
    decltype(&av_dict_set) dict_set;
    decltype(&av_dict_free) dict_free;
    decltype(&av_log_set_level) log_set_level;
};

Api g_api;
bool g_loaded;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

template <typename F>
bool resolve(void* lib, const char* name, F* slot) {
    *slot = reinterpret_cast<F>(dlsym(lib, name));
    return *slot != nullptr;
}

void load() {
    // By soname: the major versions of the headers the struct layouts come from.
    void* util = dlopen("libavutil.so." VS_STR(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    void* codec = util ? dlopen("libavcodec.so." VS_STR(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL) : nullptr;
    void* format = codec ? dlopen("libavformat.so." VS_STR(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!format) return;  // what did load stays loaded for the process, unused
    Api a{};
    bool ok = resolve(format, "avformat_alloc_context", &a.alloc_format) &&
              resolve(format, "avformat_open_input", &a.open_input) &&
              resolve(format, "avformat_find_stream_info", &a.find_stream_info) &&
              resolve(format, "avformat_close_input", &a.close_input) &&
              resolve(format, "av_read_frame", &a.read_frame) &&
              resolve(codec, "avcodec_find_decoder", &a.find_decoder) &&
              resolve(codec, "avcodec_alloc_context3", &a.alloc_context) &&
              resolve(codec, "avcodec_parameters_to_context", &a.parameters_to_context) &&
              resolve(codec, "avcodec_open2", &a.open2) &&
              resolve(codec, "avcodec_send_packet", &a.send_packet) &&
              resolve(codec, "avcodec_receive_frame", &a.receive_frame) &&
              resolve(codec, "avcodec_free_context", &a.free_context) &&
              resolve(codec, "av_packet_alloc", &a.packet_alloc) &&
              resolve(codec, "av_packet_free", &a.packet_free) &&
              resolve(codec, "av_packet_unref", &a.packet_unref) &&
              resolve(util, "av_frame_alloc", &a.frame_alloc) &&
              resolve(util, "av_frame_free", &a.frame_free) &&
              resolve(util, "av_dict_set", &a.dict_set) &&
              resolve(util, "av_dict_free", &a.dict_free) &&
              resolve(util, "av_log_set_level", &a.log_set_level);
    if (!ok) return;
    a.log_set_level(AV_LOG_QUIET);  // the engine never prints
    g_api = a;
    g_loaded = true;
}

bool loaded() {
    pthread_once(&g_once, load);
    return g_loaded;
}

constexpr int kLowestRate = 1000;

int failure(char* msg, size_t size, const char* phrase, unsigned long code) {
    if (msg && size) vs_format(msg, size, "%s (0x%08lx)", phrase, code & 0xFFFFFFFFul);
    return -2;
}

unsigned long code_of(int averror) { return (unsigned long)(uint32_t)averror; }

// The caller's stop, asked by the library while it waits for or reads the file.
struct Stop {
    int (*fn)(void*) = nullptr;
    void* user = nullptr;
    bool asked = false;  // it answered yes

    bool now() {
        if (!asked && fn && fn(user)) asked = true;
        return asked;
    }
};

int interrupted(void* stop) { return static_cast<Stop*>(stop)->now() ? 1 : 0; }

// Opens a local file with only the file protocol and, for MP4-family files,
// edit lists ignored; a stop that answers yes ends the opening. Null on failure
// with the library's code in *err.
AVFormatContext* open_file(const char* path, int* err, Stop* stop = nullptr) {
    size_t n = strlen(path);
    char* url = static_cast<char*>(malloc(n + 6));
    if (!url) {
        *err = AVERROR(ENOMEM);
        return nullptr;
    }
    memcpy(url, "file:", 5);
    memcpy(url + 5, path, n + 1);
    AVDictionary* options = nullptr;
    g_api.dict_set(&options, "protocol_whitelist", "file", 0);
    g_api.dict_set(&options, "ignore_editlist", "1", 0);
    AVFormatContext* fc = g_api.alloc_format();
    if (fc && stop) fc->interrupt_callback = AVIOInterruptCB{interrupted, stop};
    *err = fc ? g_api.open_input(&fc, url, nullptr, &options) : AVERROR(ENOMEM);
    g_api.dict_free(&options);
    free(url);
    if (*err < 0) return nullptr;
    *err = g_api.find_stream_info(fc, nullptr);
    if (*err < 0) {
        g_api.close_input(&fc);
        return nullptr;
    }
    return fc;
}

bool is_mp4_family(const AVFormatContext* fc) {
    return fc->iformat && fc->iformat->name && strstr(fc->iformat->name, "mp4") != nullptr;
}

// MP4-family files decode the audio track of the largest track id, others the
// smallest (stream index breaks ties).
int choose_audio(const AVFormatContext* fc) {
    bool largest = is_mp4_family(fc);
    int best = -1;
    for (unsigned i = 0; i < fc->nb_streams; ++i) {
        const AVStream* s = fc->streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        if (best < 0) {
            best = (int)i;
            continue;
        }
        int id = s->id, best_id = fc->streams[best]->id;
        if (largest ? id > best_id : id < best_id) best = (int)i;
    }
    return best;
}

// Interleaved float frames from any of the library's sample layouts.
struct Floats {
    float* data = nullptr;
    uint64_t cap = 0;
};

bool to_floats(const AVFrame* f, uint32_t channels, Floats* out) {
    uint64_t values = (uint64_t)f->nb_samples * channels;
    if (values > out->cap) {
        float* p = static_cast<float*>(realloc(out->data, values * sizeof(float)));
        if (!p) return false;
        out->data = p;
        out->cap = values;
    }
    const int format = f->format;
    const bool planar = format == AV_SAMPLE_FMT_U8P || format == AV_SAMPLE_FMT_S16P ||
                        format == AV_SAMPLE_FMT_S32P || format == AV_SAMPLE_FMT_FLTP ||
                        format == AV_SAMPLE_FMT_DBLP || format == AV_SAMPLE_FMT_S64P;
    for (uint32_t c = 0; c < channels; ++c) {
        const uint8_t* plane = f->extended_data[planar ? c : 0];
        const uint64_t step = planar ? 1 : channels, first = planar ? 0 : c;
        float* dst = out->data + c;
        for (int i = 0; i < f->nb_samples; ++i) {
            uint64_t k = first + (uint64_t)i * step;
            float v;
            switch (format) {
                case AV_SAMPLE_FMT_U8: case AV_SAMPLE_FMT_U8P:
                    v = ((float)plane[k] - 128) * (1.0f / 128); break;
                case AV_SAMPLE_FMT_S16: case AV_SAMPLE_FMT_S16P:
                    v = (float)((const int16_t*)plane)[k] * (1.0f / 32768); break;
                case AV_SAMPLE_FMT_S32: case AV_SAMPLE_FMT_S32P:
                    v = (float)((const int32_t*)plane)[k] * (1.0f / 2147483648.0f); break;
                case AV_SAMPLE_FMT_FLT: case AV_SAMPLE_FMT_FLTP:
                    v = ((const float*)plane)[k]; break;
                case AV_SAMPLE_FMT_DBL: case AV_SAMPLE_FMT_DBLP:
                    v = (float)((const double*)plane)[k]; break;
                case AV_SAMPLE_FMT_S64: case AV_SAMPLE_FMT_S64P:
                    v = (float)((double)((const int64_t*)plane)[k] * (1.0 / 9223372036854775808.0)); break;
                default:
                    return false;
            }
            dst[(uint64_t)i * channels] = v;
        }
    }
    return true;
}

struct Decode {
    AVFormatContext* fc = nullptr;
    AVCodecContext* cc = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    vs_resampler* resampler = nullptr;
    Floats floats;
    double seconds = 0;  // decoded so far
    int rate = 0;
    uint32_t channels = 0, mask = 0;

    ~Decode() {
        vs_resampler_free(resampler);
        free(floats.data);
        if (frame) g_api.frame_free(&frame);
        if (packet) g_api.packet_free(&packet);
        if (cc) g_api.free_context(&cc);
        if (fc) g_api.close_input(&fc);
    }
};

// Pushes every frame the decoder has ready: 0, 1 at the end of the stream, or
// -2 with the message written.
int drain_frames(Decode& d, char* msg, size_t size) {
    for (;;) {
        int rc = g_api.receive_frame(d.cc, d.frame);
        if (rc == AVERROR(EAGAIN)) return 0;
        if (rc == AVERROR_EOF) return 1;
        if (rc == AVERROR_INVALIDDATA) continue;  // a damaged frame is skipped
        if (rc < 0) return failure(msg, size, "the audio could not be decoded", code_of(rc));
        const AVFrame* f = d.frame;
        int rate = f->sample_rate;
        uint32_t channels = (uint32_t)f->ch_layout.nb_channels;
        uint32_t mask = f->ch_layout.order == AV_CHANNEL_ORDER_NATIVE
                            ? (uint32_t)f->ch_layout.u.mask : 0;
        if (rate != d.rate || channels != d.channels || mask != d.mask) {
            // A change of format: the same resampler goes on at the new layout.
            if (rate <= 0 || channels == 0)
                return failure(msg, size, "the audio's format could not be read",
                               code_of(AVERROR_INVALIDDATA));
            // Below 1 kHz there is no speech, and resampling up to the target
            // would make gigabytes out of a few kilobytes.
            if (rate < kLowestRate) {
                if (msg && size) vs_format(msg, size, "a sample rate of %d Hz (%d at least)", rate, kLowestRate);
                return -2;
            }
            if (vs_resampler_input(d.resampler, rate, channels, mask) != 0)
                return failure(msg, size, "the audio's format cannot be converted", kFail);
            d.rate = rate;
            d.channels = channels;
            d.mask = mask;
        }
        if (f->nb_samples > 0) {
            d.seconds += (double)f->nb_samples / rate;
            if (!to_floats(f, channels, &d.floats))
                return failure(msg, size, "out of memory", kOutOfMemory);
            if (vs_resampler_push(d.resampler, d.floats.data, (uint64_t)f->nb_samples) != 0)
                return failure(msg, size, "out of memory", kOutOfMemory);
        }
    }
}

// The stream's length as the file gives it, else the seconds decoded so far.
double length_of(const Decode& d, int index) {
    if (d.fc->duration > 0) return (double)d.fc->duration / AV_TIME_BASE;
    const AVStream* s = d.fc->streams[index];
    if (s->duration > 0 && s->time_base.num > 0 && s->time_base.den > 0)
        return (double)s->duration * s->time_base.num / s->time_base.den;
    return d.seconds;
}

}  // namespace

extern "C" int vs_mf_available(void) { return loaded() ? 1 : 0; }

extern "C" int vs_mf_decode(const char* path, int32_t target_rate, float** out,
                            uint64_t* out_len, char* msg, size_t size) {
    return vs_mf_decode_stoppable(path, target_rate, nullptr, nullptr, out, out_len, nullptr, msg,
                                  size);
}

extern "C" int vs_mf_decode_stoppable(const char* path, int32_t target_rate, int (*stop)(void*),
                                      void* user, float** out, uint64_t* out_len, double* seconds,
                                      char* msg, size_t size) {
    if (seconds) *seconds = 0;
    if (out) *out = nullptr;
    if (out_len) *out_len = 0;
    if (!msg) size = 0;
    if (size) msg[0] = 0;
    if (!loaded()) return -3;
    if (!path || !out || !out_len)
        return failure(msg, size, "the file name could not be read", kInvalidArg);

    Decode d;
    d.resampler = vs_resampler_new(target_rate);
    if (!d.resampler) return failure(msg, size, "out of memory", kOutOfMemory);
    Stop asked{stop, user};
    int err = 0;
    d.fc = open_file(path, &err, &asked);
    if (asked.asked) return 1;
    if (!d.fc)
        return failure(msg, size, "the system's media libraries cannot open this file",
                       code_of(err));
    int index = choose_audio(d.fc);
    if (index < 0) return -1;
    for (unsigned i = 0; i < d.fc->nb_streams; ++i)
        d.fc->streams[i]->discard = (int)i == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;

    const AVCodecParameters* par = d.fc->streams[index]->codecpar;
    const AVCodec* codec = g_api.find_decoder(par->codec_id);
    const char* no_decoder = "the system's media libraries have no decoder for this file's audio";
    if (!codec) return failure(msg, size, no_decoder, code_of(AVERROR_DECODER_NOT_FOUND));
    d.cc = g_api.alloc_context(codec);
    if (!d.cc) return failure(msg, size, "out of memory", kOutOfMemory);
    err = g_api.parameters_to_context(d.cc, par);
    if (err >= 0) {
        // Leave encoder delay and padding in: the caller trims them.
        d.cc->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
        err = g_api.open2(d.cc, codec, nullptr);
    }
    if (err < 0) return failure(msg, size, no_decoder, code_of(err));
    d.packet = g_api.packet_alloc();
    d.frame = g_api.frame_alloc();
    if (!d.packet || !d.frame) return failure(msg, size, "out of memory", kOutOfMemory);

    for (bool flushing = false;;) {
        if (asked.now()) {
            if (seconds) *seconds = length_of(d, index);
            return 1;
        }
        if (!flushing) {
            int rc = g_api.read_frame(d.fc, d.packet);
            if (rc == AVERROR_EOF) {
                flushing = true;
                rc = g_api.send_packet(d.cc, nullptr);
            } else if (rc < 0) {
                return failure(msg, size, "the audio could not be decoded", code_of(rc));
            } else if (d.packet->stream_index == index) {
                rc = g_api.send_packet(d.cc, d.packet);
                g_api.packet_unref(d.packet);
                if (rc == AVERROR_INVALIDDATA) rc = 0;  // a damaged packet is skipped
            } else {
                g_api.packet_unref(d.packet);
                continue;
            }
            if (rc < 0 && rc != AVERROR_EOF)
                return failure(msg, size, "the audio could not be decoded", code_of(rc));
        }
        int rc = drain_frames(d, msg, size);
        if (rc < 0) return rc;
        if (rc == 1 || (flushing && rc == 0)) break;
    }
    if (vs_resampler_take(d.resampler, out, out_len) != 0)
        return failure(msg, size, "out of memory", kOutOfMemory);
    return 0;
}

extern "C" double vs_mf_frame_rate(const char* path) {
    if (!loaded() || !path) return 0;
    int err = 0;
    AVFormatContext* fc = open_file(path, &err);
    if (!fc) return 0;
    double rate = 0;
    for (unsigned i = 0; i < fc->nb_streams; ++i) {
        const AVStream* s = fc->streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
            (s->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        AVRational r = s->avg_frame_rate.num > 0 && s->avg_frame_rate.den > 0 ? s->avg_frame_rate
                                                                                : s->r_frame_rate;
        if (r.num > 0 && r.den > 0) rate = (double)r.num / r.den;
        break;
    }
    g_api.close_input(&fc);
    return rate;
}
