// vesmer engine: on-device speech recognition and speaker diarization.
//
// The one public interface of the engine: plain C records, opaque handles
// created and freed in pairs, caller-owned buffers, no exceptions. Functions
// that open or read files write one English sentence into a caller buffer on
// failure; the others report failure by their result alone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- back end ----------------------------------------------------------

// ---- model files -------------------------------------------------------

// An open .vsf model file: a transcription model ("parakeet-tdt", with its
// voice-activity network) or a speaker-diarization model ("sortformer").
// Immutable once open; sessions and diarizers that use it must be freed first.
typedef struct vs_model vs_model;

// Opens and checks a model file. The path is UTF-8 text, or on Linux any bytes
// that name a file; the sentences start with it. The header is checked before the
// file is read whole into memory, so a file that is no model is refused at once.
// Null on failure with one sentence in errbuf (nothing written when errbuf is null
// or errlen is 0).
vs_model* vs_model_open(const char* path, char* errbuf, size_t errlen);
// Frees the model and its copy of the file; null does nothing.
void vs_model_free(vs_model* model);
// The model's name from its header (NUL-terminated, at most 63 bytes).
const char* vs_model_name(const vs_model* model);
// Input sample rate in Hz (16000).
uint32_t vs_model_sample_rate(const vs_model* model);
// Seconds of audio per output frame (encoder frame, or diarizer output frame).
double vs_model_frame_seconds(const vs_model* model);
// The structural checks of a whole file image: 0, or -1 with one sentence.
int vs_check_header(const void* bytes, size_t size, char* errbuf, size_t errlen);
// The checks of a vocabulary block: 0, or -1 with one sentence.
int vs_check_vocab(const void* block, size_t size, char* errbuf, size_t errlen);

// One decoded token: a vocabulary piece id, the encoder frame it was emitted
// at, and the frames it covers.
typedef struct vs_token {
    int32_t id;
    int32_t frame;
    int32_t duration;
} vs_token;

// One word: tokens [first, first + count), from the first token's frame to the
// last token's frame + duration.
typedef struct vs_word {
    uint32_t first;
    uint32_t count;
    int32_t start;
    int32_t end;
} vs_word;

// Writes the tokens' text (UTF-8, NUL-terminated, cut on a character boundary
// to fit size) and returns the length the whole text needs, without the NUL.
uint64_t vs_detokenize(const vs_model* model, const vs_token* tokens, uint64_t n_tokens,
                       char* buf, size_t size);
// A piece's text (not NUL-terminated) and its length; empty for a bad id.
const char* vs_piece_text(const vs_model* model, int32_t id, uint32_t* length);
// Groups tokens into words; words needs room for n_tokens records. Returns the count.
uint64_t vs_words(const vs_model* model, const vs_token* tokens, uint64_t n_tokens,
                  vs_word* words);
#ifdef __cplusplus
static_assert(sizeof(vs_token) == 12, "vs_token is 12 bytes");
static_assert(sizeof(vs_word) == 16, "vs_word is 16 bytes");
#endif

// ---- transcription sessions ----------------------------------------------

// A transcription model bound to a thread pool and the work memory of its
// networks. One thread at a time may use a session; the model must outlive it.
typedef struct vs_session vs_session;

// Null for a null model, a diarization model or when memory runs out.
// threads > 0 fixes the thread count; otherwise every core the process may use.
vs_session* vs_session_new(const vs_model* model, int32_t threads);
// Frees the session and all its buffers; null does nothing.
void vs_session_free(vs_session* session);
// Frees the work memory sized for the chunks of the runs so far; the threads and
// the thread count chosen stay, and the next run sizes it again as the first
// did. Null does nothing.
void vs_session_trim(vs_session* session);
// The thread count parallel work uses (after a thread trial, the chosen one).
int32_t vs_session_threads(const vs_session* session);
// Description of the kernel back end in use (chooses one when needed).
const char* vs_engine_backend(void);
// The compiler that built the engine: its name in lower case, a space, and
// its own version text. Static; the caller does not free it.
const char* vs_compiler(void);

// Mono samples at the model's rate, read on demand. read copies n samples
// starting at position and returns 0 on success. count < 0 means the length
// is not known in advance: available(data, wanted) then gives how many
// samples exist up to wanted (fewer means the source ends there) and may
// block until they do; it must be null when count >= 0.
typedef struct vs_source {
    int64_t count;
    int (*read)(void* data, int64_t position, float* dst, uint64_t n);
    void* data;
    int64_t (*available)(void* data, int64_t wanted);
} vs_source;

// Fills source over count caller-owned samples. They must stay readable until
// the run ends, but for what the run is done with (see vs_transcribe).
void vs_source_from_memory(vs_source* source, const float* samples, int64_t count);

// Options of vs_transcribe; a null pointer means the defaults.
typedef struct vs_transcribe_options {
    double chunk_seconds;  // the longest chunk, 30.72; under one second fails the run
    int32_t retry;         // 1: transcribe again the pauses that still hold speech
    int32_t overlap;       // 1: chunks reach up to 2 s into the next one
    // Null, or asked with vs_transcribe's user between steps of a few
    // milliseconds (speech-finding rounds, encoder layers, decoder steps), on
    // any of the run's threads, possibly at once: a non-zero result stops the
    // run where it is, which then returns 1 without delivering the chunk in
    // hand. The session stays whole for the next run.
    int (*stop)(void* user);
} vs_transcribe_options;

// One transcribed chunk, valid during the callback only.
typedef struct vs_chunk {
    int64_t index;            // position in the transcript, from 0
    int64_t count;            // chunks of the run, 0 when the length is not known
    int64_t start, end;       // span in samples, without the overlap
    const vs_token* tokens;   // ordered by frame, frames from first_frame
    int32_t token_count;
    int32_t retries;          // gap spans transcribed again for this chunk
    int64_t done;             // samples of the chunks delivered so far, this one included
    int64_t total;            // samples of all chunks, 0 when the length is not known
    int32_t first_frame;      // the chunk's start in encoder frames
    int32_t provisional;      // 1: delivered again later with the same index
} vs_chunk;

// Receives each chunk in index order on the thread that called
// vs_transcribe; a non-zero result stops the run.
typedef int (*vs_chunk_fn)(void* user, const vs_chunk* chunk);

// Finds speech, cuts it into chunks at pauses, transcribes and stitches them
// and delivers every chunk to callback. 0 when every chunk was delivered, 1
// when the callback or the options' stop stopped the run, -1 on failure (bad
// options or source, a failed read, memory). A source of count 0 returns 0 at
// once.
//
// A source of known length (count >= 0) is read in this order: all of it, in
// order, to find speech; then each chunk once more to measure it; then the
// chunks for their words, each (with up to 2 s past its end, and the retries
// inside it) read before it is delivered, and none delivered twice. Once the
// callback has a chunk, no sample before the chunk's start is read again: from
// then on the caller may give back the samples before it.
int vs_transcribe(vs_session* session, const vs_source* source,
                  const vs_transcribe_options* options, vs_chunk_fn callback, void* user);

#ifdef __cplusplus
static_assert(sizeof(vs_source) == 32 && sizeof(vs_chunk) == 72, "session record sizes");
static_assert(sizeof(vs_transcribe_options) == 24, "options are 24 bytes");
#endif

// ---- text shaping --------------------------------------------------------

// One timed word: the input of the language guess and the caption layout.
typedef struct vs_caption_word {
    const char* text;  // NUL-terminated UTF-8 (the guess skips a null text)
    int64_t start;     // ms
    int64_t end;       // ms
} vs_caption_word;

// One caption cue laid out by vs_captions.
typedef struct vs_caption {
    int32_t first;   // index of the cue's first word
    int32_t count;   // number of words
    int32_t split;   // first word of the second line, 0 for a one-line cue
    int32_t length;  // characters: word widths, one per blank or line break, +1 with the ellipsis
    int32_t flags;   // VS_CAPTION_* bits
    int64_t start;   // ms, the first word's (cleaned) start
    int64_t end;     // ms
} vs_caption;

#ifdef __cplusplus
static_assert(sizeof(vs_caption_word) == 24 && sizeof(vs_caption) == 40, "text record sizes");
#else
_Static_assert(sizeof(vs_caption_word) == 24 && sizeof(vs_caption) == 40, "text record sizes");
#endif

#define VS_CAPTION_FAST     1  // needs more than 20 characters per second
#define VS_CAPTION_SHORT    2  // lasts less than 1,000 ms
#define VS_CAPTION_FORCED   4  // breaks a limit because nothing else was possible
#define VS_CAPTION_ELLIPSIS 8  // ends at a pause without final punctuation: append "…"

// Guesses the language of a transcript from its words' texts: a static
// two-letter code ("bg", "cs", ... "uk"), valid for the life of the process,
// or null when fewer than 10 words count or no language clearly leads.
// Allocates nothing; cannot fail.
const char* vs_guess_language(const vs_caption_word* words, size_t count);

// The same guess kept up word by word, for a transcript that grows: words added
// in any order give what vs_guess_language gives for all of them. Starts zeroed.
typedef struct vs_language_tally {
    int64_t scores[32];
    uint64_t counted;
} vs_language_tally;
// Counts one word (NUL-terminated UTF-8; null counts nothing).
void vs_language_tally_add(vs_language_tally* tally, const char* text);
// The guess over the words counted so far, as vs_guess_language gives it.
const char* vs_language_tally_guess(const vs_language_tally* tally);

// Lays the words out as caption cues of one or two lines. speakers (one per
// word) may be null; language is a code or null ("en" adds English rules);
// duration is the media length in ms. out must have room for n records.
// Returns the number of cues (0 when n is 0), or -1 when n is 2^30 or more,
// a text is null or memory runs out.
int64_t vs_captions(const vs_caption_word* words, size_t n, const int32_t* speakers,
                    const char* language, int64_t duration, vs_caption* out);

// One sentence of a token run: tokens [first, first + count).
typedef struct vs_sentence {
    int32_t first;
    int32_t count;
    int32_t cut;  // 1 when the 30 s cap ended it, 0 at a natural break or the end
} vs_sentence;

#ifdef __cplusplus
static_assert(sizeof(vs_sentence) == 12, "vs_sentence is 12 bytes");
#else
_Static_assert(sizeof(vs_sentence) == 12, "vs_sentence is 12 bytes");
#endif

// Cuts tokens of model's vocabulary into sentences by punctuation, letter
// case, abbreviations ("en" and "de" have rules of their own), pauses, speaker
// changes (speakers: one per token, or null) and a cap of 375 frames. Without
// final, the unfinished tail is left out for the next call, which starts with
// it. out needs room for n records. Returns the number of sentences, or -1
// when n exceeds INT32_MAX or memory runs out.
int64_t vs_sentences(const vs_model* model, const vs_token* tokens, uint64_t n,
                     const int32_t* speakers, const char* language, int final,
                     vs_sentence* out);

// ---- audio input ---------------------------------------------------------

// The layout of an open WAV, RF64, AIFF or AIFF-C file.
typedef struct vs_audio_info {
    uint32_t sample_rate;       // Hz, 1 .. 2^32 - 1
    uint32_t channels;          // 1 .. 256
    uint32_t format;            // VS_AUDIO_* (the WAVE format tags)
    uint32_t bytes_per_sample;  // 1-4 PCM, 4 or 8 float, 1 A-law and mu-law
    uint64_t frames;            // sample frames in the data; VS_AUDIO_UNKNOWN for a stream
} vs_audio_info;

#ifdef __cplusplus
static_assert(sizeof(vs_audio_info) == 24, "vs_audio_info is 24 bytes");
#else
_Static_assert(sizeof(vs_audio_info) == 24, "vs_audio_info is 24 bytes");
#endif

#define VS_AUDIO_PCM   1
#define VS_AUDIO_FLOAT 3
#define VS_AUDIO_ALAW  6
#define VS_AUDIO_MULAW 7
#define VS_AUDIO_UNKNOWN UINT64_MAX

// A reader of one WAV, RF64, AIFF or AIFF-C file or of standard input.
typedef struct vs_audio vs_audio;

// Opens a file (UTF-8 path, or "-" for standard input, which is never closed)
// and reads its header up to the first sample. info may be null. Null on
// failure with "<path>: <phrase>" in errbuf (nothing when errbuf is null or
// errlen 0; callers pass 256 bytes).
vs_audio* vs_audio_open(const char* path, vs_audio_info* info, char* errbuf, size_t errlen);
// Reads up to frames frames as interleaved floats (channels x frames values)
// into out; returns the frames read (fewer at the end of the data).
uint64_t vs_audio_read(vs_audio* audio, float* out, uint64_t frames);
// 0, or -1 with one phrase when the data ended before the header's frame
// count or the stream failed.
int vs_audio_check_end(const vs_audio* audio, char* errbuf, size_t errlen);
// Closes an owned file and frees the reader; null does nothing.
void vs_audio_close(vs_audio* audio);

// Converts interleaved float frames of any layout and rate (1 Hz to 1 MHz)
// into one mono float stream at a target rate: fixed down-mix weights per
// channel role, then a windowed-sinc polyphase filter.
typedef struct vs_resampler vs_resampler;

// A resampler for target_rate Hz; null when memory runs out.
vs_resampler* vs_resampler_new(int32_t target_rate);
// Declares the input: rate (Hz), channels (1..32) and WAVE channel mask (0 =
// by count). A new rate first drains the old one's filter; the same rate keeps
// it. 0, or -1 for bad arguments or exhausted memory.
int vs_resampler_input(vs_resampler* resampler, int32_t rate, uint32_t channels, uint32_t mask);
// Pushes count frames (channels x count floats). 0, or -1 before any input was
// declared or when memory runs out (the output is then unchanged).
int vs_resampler_push(vs_resampler* resampler, const float* frames, uint64_t count);
// Drains the filter and hands over the whole output (the caller frees it with
// free(); an empty output may be null with length 0). Taken once, then freed.
int vs_resampler_take(vs_resampler* resampler, float** out, uint64_t* length);
// Frees everything not taken; null does nothing.
void vs_resampler_free(vs_resampler* resampler);

// Decoding through the system's media libraries (loaded at run time).
// 1 when they could be loaded, else 0.
int vs_mf_available(void);
// Decodes the chosen audio stream of a media file (UTF-8 path) into mono
// floats at target_rate Hz, without trimming encoder delay or padding. *out
// (freed by the caller with free()) and *out_len receive the samples.
// 0; -1 no audio stream could be selected (no message); -2 failure with
// "<phrase> (0x<8 hex digits>)" in msg (callers pass 512 bytes); -3 the
// libraries are not available (no message).
int vs_mf_decode(const char* path, int32_t target_rate, float** out, uint64_t* out_len,
                 char* msg, size_t msg_size);
// As vs_mf_decode, with stop (when not null) asked with user before each
// packet and while the file is opened or read: a non-zero answer ends it with
// 1, nothing in *out, and *seconds (when not null) the stream's length as the
// file gives it, else the length decoded so far (0 when stopped while opening).
int vs_mf_decode_stoppable(const char* path, int32_t target_rate, int (*stop)(void* user),
                           void* user, float** out, uint64_t* out_len, double* seconds,
                           char* msg, size_t msg_size);
// Frames per second of the first video stream; 0 when unknown or on failure.
double vs_mf_frame_rate(const char* path);

// ---- speaker diarization -------------------------------------------------

// The number of speakers of a diarization model; 0 for any other model and null.
uint32_t vs_model_speakers(const vs_model* model);

// A streaming diarizer over one diarization model (which must outlive it).
typedef struct vs_diarizer vs_diarizer;

// Receives the probabilities of `count` output frames from output frame
// `first` on: count x n_spk floats, frame-major, valid for the call only.
// A non-zero result stops the feed or flush, which then returns it.
typedef int (*vs_frames_fn)(void* user, uint64_t first, uint64_t count, const float* probs,
                            uint32_t n_spk);

// threads < 1 means one per core. Null for a model that is not a diarizer
// or when memory runs out; all memory is taken here.
vs_diarizer* vs_diarizer_new(const vs_model* model, int32_t threads);
// Null does nothing.
void vs_diarizer_free(vs_diarizer* diarizer);
// Forgets the stream: the next feed starts again from frame 0.
void vs_diarizer_reset(vs_diarizer* diarizer);
// Feeds 16 kHz samples in blocks of any size (non-finite samples count as 0)
// and reports every chunk that becomes complete: 0, -1 when the sample buffer
// is full, or the callback's non-zero result. The samples are not kept.
int vs_diarizer_feed(vs_diarizer* diarizer, const float* samples, uint64_t count,
                     vs_frames_fn fn, void* user);
// Reports the rest of the stream and resets the diarizer (also when the
// callback stopped it): 0 or the callback's non-zero result.
int vs_diarizer_flush(vs_diarizer* diarizer, vs_frames_fn fn, void* user);
// As vs_diarizer_feed and vs_diarizer_flush, with stop (when not null) asked
// with user before each step and between its layers: a non-zero answer ends
// the call with it at once, the step in hand not reported. The stream is left
// as it was before that step, which the next feed or flush makes again (a
// flush still resets it).
int vs_diarizer_feed_stoppable(vs_diarizer* diarizer, const float* samples, uint64_t count,
                               vs_frames_fn fn, int (*stop)(void* user), void* user);
int vs_diarizer_flush_stoppable(vs_diarizer* diarizer, vs_frames_fn fn, int (*stop)(void* user),
                                void* user);

// A time span in samples, end exclusive.
typedef struct vs_span {
    int64_t start;
    int64_t end;
} vs_span;

// A stretch in which one speaker is active.
typedef struct vs_turn {
    int64_t start;     // sample
    int64_t end;       // sample, exclusive
    int32_t speaker;   // 0-based
    int32_t reserved;  // always 0
} vs_turn;

// One speaker per span from frames x n_spk probabilities, scored over units of
// `unit` samples (the frame length, as a rule): out[i] for every span. With no
// frames, a unit of 0 or fewer than two speakers every output is 0; a unit
// shorter than a frame that covers none stands for the frame it lies in.
void vs_span_speakers(const vs_model* model, const float* probs, int64_t frames, uint32_t unit,
                      const vs_span* spans, uint64_t span_count, int32_t* out);
// The runs of probability above 0.5 of every speaker, sorted by start and
// speaker; out needs room for n_spk x ceil(frames / 2) turns. Returns the count.
uint64_t vs_speaker_turns(const vs_model* model, const float* probs, uint64_t frames,
                          vs_turn* out);
// As vs_speaker_turns, into *count, with stop (when not null) asked with user
// every 4,096 frames: a non-zero answer ends it with 1 and a count of 0.
int vs_speaker_turns_stoppable(const vs_model* model, const float* probs, uint64_t frames,
                               vs_turn* out, uint64_t* count, int (*stop)(void* user),
                               void* user);

#ifdef __cplusplus
}
#endif
