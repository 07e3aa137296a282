// vs_transcribe end to end on speech made by espeak-ng and sox at test time,
// joined by pauses of known length, with tiny writer models whose VAD answers
// to loudness and whose joint emits a few tokens per second of speech.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/speech.h"
#include "../model/vsf_image.h"
#include "vesmer_engine.h"

namespace {

const char* kModel = "--preset tiny --seed 11 --token-rate 6";
// Fewer tokens leave pauses between words long enough to retry: with this
// model some chunks of the test audio have such gaps and some do not.
const char* kMixed = "--preset tiny --seed 11 --token-rate 3";

struct Audio {
    std::vector<float> x;
    std::vector<std::pair<int64_t, int64_t>> loud;  // sentences and tones
};

// Sentences and a tone with pauses of known length and faint noise between.
const Audio& audio() {
    static Audio a = [] {
        Audio a;
        const double pauses[] = {0.8, 1.2, 0.5, 2.5, 0.7, 1.0, 3.0, 0.6, 1.5};
        uint32_t noise = 12345;
        auto pause = [&](double seconds) { vesmer::test::append_pause(a.x, seconds, noise); };
        for (int i = 0; i < 9; ++i) {
            pause(pauses[i]);
            const std::string base = vsf::temp_dir() + "/say" + std::to_string(i);
            std::vector<float> s = vesmer::test::speak(vesmer::test::kSentences[i], base);
            a.loud.push_back({(int64_t)a.x.size(), (int64_t)(a.x.size() + s.size())});
            a.x.insert(a.x.end(), s.begin(), s.end());
            if (i == 4) {  // a music-like chord between sentences
                pause(1.0);
                const int64_t at = (int64_t)a.x.size();
                for (int k = 0; k < 3 * 16000; ++k) {
                    const float t = (float)k / 16000.0f;
                    a.x.push_back(0.1f * (sinf(6.2832f * 440 * t) + sinf(6.2832f * 554.4f * t) +
                                          sinf(6.2832f * 659.3f * t)));
                }
                a.loud.push_back({at, (int64_t)a.x.size()});
            }
        }
        pause(2.0);
        return a;
    }();
    return a;
}

struct Seen {
    std::vector<vs_chunk> chunks;
    std::vector<std::vector<vs_token>> tokens;
    int stop_at = -1;
    bool stop_at_repeat = false;  // stop at the first chunk delivered again
    std::atomic<int> delivered{0};
    // The options' stop: asked how often, answered from which question on (-1: never), and the
    // chunks that still came once it had been answered.
    std::atomic<int64_t> asked{0};
    int64_t stop_from = -1;
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
};

int stop_when_asked(void* user) {
    Seen* s = static_cast<Seen*>(user);
    const int64_t n = ++s->asked;
    if (s->stop_from < 0 || n < s->stop_from) return 0;
    s->stopped = true;
    return 1;
}

int collect(void* user, const vs_chunk* c) {
    Seen* s = static_cast<Seen*>(user);
    if (s->stopped) s->late++;
    const bool repeat = !s->chunks.empty() && c->index <= s->chunks.back().index;
    s->chunks.push_back(*c);
    s->tokens.emplace_back(c->tokens, c->tokens + c->token_count);
    s->chunks.back().tokens = nullptr;
    s->delivered++;
    if (s->stop_at_repeat && repeat) return 1;
    return s->stop_at >= 0 && c->index == s->stop_at ? 1 : 0;
}

struct Model {
    vs_model* m = nullptr;
    explicit Model(const char* args) {
        char err[256];
        m = vs_model_open(vsf::writer_file(args).c_str(), err, sizeof err);
        EXPECT_NE(m, nullptr) << err;
    }
    ~Model() { vs_model_free(m); }
};

int run(const vs_model* m, int threads, const std::vector<float>& x, Seen* seen,
        const vs_transcribe_options* opt = nullptr) {
    vs_session* s = vs_session_new(m, threads);
    EXPECT_NE(s, nullptr);
    vs_source src;
    vs_source_from_memory(&src, x.data(), (int64_t)x.size());
    const int r = vs_transcribe(s, &src, opt, collect, seen);
    vs_session_free(s);
    return r;
}

// Delivery i of `got` against delivery k of `want`: span, retries and tokens.
void expect_same_chunk(const Seen& got, size_t i, const Seen& want, size_t k, double seconds,
                       int threads) {
    const vs_chunk &c = got.chunks[i], &w = want.chunks[k];
    SCOPED_TRACE(testing::Message() << seconds << " s, " << threads << " threads, chunk " << k);
    EXPECT_EQ(c.start, w.start);
    EXPECT_EQ(c.end, w.end);
    EXPECT_EQ(c.first_frame, w.first_frame);
    EXPECT_EQ(c.retries, w.retries);
    const std::vector<vs_token>&a = got.tokens[i], &b = want.tokens[k];
    ASSERT_EQ(a.size(), b.size());
    for (size_t j = 0; j < a.size(); ++j) {
        EXPECT_EQ(a[j].id, b[j].id);
        EXPECT_EQ(a[j].frame, b[j].frame);
        EXPECT_EQ(a[j].duration, b[j].duration);
    }
}

double rms(const std::vector<float>& x, int64_t from, int64_t to) {
    if (from < 0) from = 0;
    if (to > (int64_t)x.size()) to = (int64_t)x.size();
    double sum = 0;
    for (int64_t i = from; i < to; ++i) sum += (double)x[i] * x[i];
    return to > from ? sqrt(sum / (double)(to - from)) : 0.0;
}

}  // namespace

// ---- sources of unknown length ------------------------------------------------

namespace {

// Samples that arrive over time: a producer thread appends them in pieces
// while the run asks for them; available blocks until they exist.
struct Stream {
    const std::vector<float>* x;
    std::mutex m;
    std::condition_variable cv;
    int64_t made = 0;
    bool finished = false;
    int64_t shrink_at = -1;  // from here on, available reports too few samples
};

int stream_read(void* data, int64_t position, float* dst, uint64_t n) {
    Stream* s = static_cast<Stream*>(data);
    std::lock_guard<std::mutex> g(s->m);
    if (position < 0 || position + (int64_t)n > s->made) return -1;
    memcpy(dst, s->x->data() + position, n * sizeof(float));
    return 0;
}

int64_t stream_available(void* data, int64_t wanted) {
    Stream* s = static_cast<Stream*>(data);
    std::unique_lock<std::mutex> g(s->m);
    s->cv.wait(g, [&] { return s->made >= wanted || s->finished; });
    if (s->shrink_at >= 0 && wanted > s->shrink_at) return s->shrink_at / 2;
    return s->made < wanted ? s->made : wanted;
}

// Runs x as a source of unknown length, made by a producer thread in pieces
// of `piece` samples (all at once when 0). With `hold` the producer makes the
// first `hold` samples and waits (up to a minute) for a delivery before it
// makes the rest; *early tells whether one came.
int run_stream(const vs_model* m, int threads, const std::vector<float>& x, Seen* seen,
               const vs_transcribe_options* opt = nullptr, int64_t piece = 0,
               int64_t shrink_at = -1, int64_t hold = 0, bool* early = nullptr) {
    Stream st;
    st.x = &x;
    st.shrink_at = shrink_at;
    if (piece == 0) {
        st.made = (int64_t)x.size();
        st.finished = true;
    }
    std::thread producer([&] {
        if (piece == 0) return;
        for (int64_t at = 0; at < (int64_t)x.size(); at += piece) {
            if (hold > 0 && at >= hold && at - piece < hold) {
                for (int i = 0; i < 6000 && seen->delivered == 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                *early = seen->delivered > 0;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard<std::mutex> g(st.m);
            st.made = std::min<int64_t>(at + piece, (int64_t)x.size());
            st.cv.notify_all();
        }
        std::lock_guard<std::mutex> g(st.m);
        st.finished = true;
        st.cv.notify_all();
    });
    vs_session* s = vs_session_new(m, threads);
    EXPECT_NE(s, nullptr);
    vs_source src{-1, stream_read, &st, stream_available};
    const int r = vs_transcribe(s, &src, opt, collect, seen);
    {
        // A stopped or failed run may leave the producer going: let it end.
        std::lock_guard<std::mutex> g(st.m);
    }
    producer.join();
    vs_session_free(s);
    return r;
}

// The last delivery of each index, checking how deliveries of a source of
// unknown length come: indexes in order while it streams, then the
// provisional ones again in order, final.
std::vector<size_t> final_deliveries(const Seen& seen, int* provisional) {
    std::vector<size_t> last;
    *provisional = 0;
    size_t k = 0;
    for (; k < seen.chunks.size() && seen.chunks[k].index == (int64_t)last.size(); ++k) {
        const vs_chunk& c = seen.chunks[k];
        EXPECT_EQ(c.count, 0);
        EXPECT_EQ(c.total, 0);
        *provisional += c.provisional;
        last.push_back(k);
    }
    int64_t prev = -1;
    for (; k < seen.chunks.size(); ++k) {  // the final pass
        const vs_chunk& c = seen.chunks[k];
        EXPECT_GT(c.index, prev);
        EXPECT_LT(c.index, (int64_t)last.size());
        if (c.index < 0 || c.index >= (int64_t)last.size()) break;
        EXPECT_EQ(seen.chunks[last[c.index]].provisional, 1) << "index " << c.index;
        EXPECT_EQ(seen.chunks[last[c.index]].start, c.start);
        EXPECT_EQ(seen.chunks[last[c.index]].end, c.end);
        EXPECT_EQ(c.provisional, 0);
        EXPECT_EQ(c.count, (int64_t)last.size());
        EXPECT_EQ(c.done, c.total);
        EXPECT_GT(c.total, 0);
        last[c.index] = k;
        prev = c.index;
    }
    for (size_t i : last) EXPECT_EQ(seen.chunks[i].provisional, 0) << "never final";
    return last;
}

}  // namespace

TEST(Transcribe, ChunksCoverTheSpeechAndCutInPauses) {
    const Audio& a = audio();
    ASSERT_GT(a.x.size(), 40u * 16000);
    Model model(kModel);
    ASSERT_NE(model.m, nullptr);
    Seen seen;
    ASSERT_EQ(run(model.m, 2, a.x, &seen), 0);
    ASSERT_GE(seen.chunks.size(), 2u);
    int64_t done = 0, prev_end = 0, total = 0;
    for (const vs_chunk& c : seen.chunks) total += c.end - c.start;
    size_t tokens = 0;
    for (size_t k = 0; k < seen.chunks.size(); ++k) {
        const vs_chunk& c = seen.chunks[k];
        EXPECT_EQ(c.index, (int64_t)k);
        EXPECT_EQ(c.count, (int64_t)seen.chunks.size());
        EXPECT_LE(c.end - c.start, 491520);
        EXPECT_GE(c.start, prev_end);  // nothing delivered twice
        EXPECT_LT(c.start, c.end);
        done += c.end - c.start;
        EXPECT_EQ(c.done, done);
        EXPECT_EQ(c.total, total);
        EXPECT_EQ(c.first_frame, (int32_t)((c.start + 640) / 1280));
        EXPECT_EQ(c.provisional, 0);
        // Every cut lies in a quiet stretch.
        for (int64_t at : {c.start, c.end}) {
            if (at == 0 || at == (int64_t)a.x.size()) continue;
            EXPECT_LT(rms(a.x, at - 160, at + 160), 0.003) << "cut at " << at;
        }
        for (size_t i = 1; i < seen.tokens[k].size(); ++i)
            EXPECT_LE(seen.tokens[k][i - 1].frame, seen.tokens[k][i].frame);
        tokens += seen.tokens[k].size();
        prev_end = c.end;
    }
    EXPECT_GT(tokens, 20u);
    // No loud sample is lost: each lies inside a chunk.
    for (auto [from, to] : a.loud) {
        for (int64_t i = from; i < to; i += 160) {
            if (fabsf(a.x[i]) < 0.02f) continue;
            bool inside = false;
            for (const vs_chunk& c : seen.chunks) inside |= c.start <= i && i < c.end;
            EXPECT_TRUE(inside) << "sample " << i;
        }
    }
}

TEST(Transcribe, SameTokensOnEveryThreadCount) {
    const Audio& a = audio();
    // 8 threads run parallel groups of chunks when they pay (the shorter
    // chunks make sure they do); fewer threads run the chunks in order. Each
    // group decodes a chunk while it encodes its next one; the second model's
    // retries run meanwhile on the delivering group's session.
    int retries = 0;
    for (const char* args : {kModel, kMixed}) {
        Model model(args);
        ASSERT_NE(model.m, nullptr);
        for (double seconds : {30.72, 8.0}) {
            vs_transcribe_options o{seconds, 1, 1, nullptr};
            Seen one;
            ASSERT_EQ(run(model.m, 1, a.x, &one, &o), 0);
            for (const vs_chunk& c : one.chunks) retries += c.retries;
            for (int threads : {2, 4, 8}) {
                Seen other;
                ASSERT_EQ(run(model.m, threads, a.x, &other, &o), 0) << threads;
                ASSERT_EQ(other.chunks.size(), one.chunks.size()) << threads;
                for (size_t k = 0; k < one.chunks.size(); ++k) {
                    expect_same_chunk(other, k, one, k, seconds, threads);
                }
            }
        }
    }
    EXPECT_GT(retries, 0);
}

TEST(Transcribe, TrimmedSessionRunsAsANewOne) {
    // A session trimmed between runs lets go of its chunk-sized memory and sizes it again, on
    // its own threads and with parallel groups at 8, and transcribes as a new session does.
    const Audio& a = audio();
    Model model(kModel);
    ASSERT_NE(model.m, nullptr);
    for (int threads : {1, 8}) {
        vs_session* s = vs_session_new(model.m, threads);
        ASSERT_NE(s, nullptr);
        vs_source src;
        vs_source_from_memory(&src, a.x.data(), (int64_t)a.x.size());
        for (double seconds : {8.0, 30.72, 8.0}) {
            vs_transcribe_options o{seconds, 1, 1, nullptr};
            Seen fresh, again;
            ASSERT_EQ(run(model.m, threads, a.x, &fresh, &o), 0);
            const int32_t used = vs_session_threads(s);
            vs_session_trim(s);
            EXPECT_EQ(vs_session_threads(s), used);
            ASSERT_EQ(vs_transcribe(s, &src, &o, collect, &again), 0) << threads;
            ASSERT_EQ(again.chunks.size(), fresh.chunks.size()) << threads;
            for (size_t k = 0; k < fresh.chunks.size(); ++k) expect_same_chunk(again, k, fresh, k, seconds, threads);
        }
        vs_session_trim(s);
        vs_session_trim(s);
        vs_session_free(s);
    }
    vs_session_trim(nullptr);
}

TEST(Transcribe, CallbackStopEndsTheRun) {
    const Audio& a = audio();
    Model model(kModel);
    ASSERT_NE(model.m, nullptr);
    vs_transcribe_options o{8.0, 1, 1, nullptr};
    for (int threads : {1, 8}) {
        Seen seen;
        seen.stop_at = 0;
        EXPECT_EQ(run(model.m, threads, a.x, &seen, &o), 1);
        EXPECT_EQ(seen.chunks.size(), 1u);
        // The same while the samples of a source of unknown length arrive.
        Seen streamed;
        streamed.stop_at = 1;
        EXPECT_EQ(run_stream(model.m, threads, a.x, &streamed, &o, 30000), 1) << threads;
        ASSERT_EQ(streamed.chunks.size(), 2u) << threads;
        EXPECT_EQ(streamed.chunks[1].index, 1);
    }
}

TEST(Transcribe, StopAskedBetweenStepsEndsTheRunWhereItIs) {
    // The stop answered from the n-th question on, wherever that falls: in the speech-finding,
    // the measuring of the chunks, a chunk's encoding or decoding, a retry, between chunks. The
    // run ends stopped, no chunk comes once the stop was answered, the ones before are the whole
    // run's, and the same session then transcribes as a new one. With 8 threads parallel groups
    // ask from several threads at once.
    const Audio& a = audio();
    Model model(kMixed);
    ASSERT_NE(model.m, nullptr);
    vs_transcribe_options o{8.0, 1, 1, stop_when_asked};
    vs_source src;
    vs_source_from_memory(&src, a.x.data(), (int64_t)a.x.size());
    for (int threads : {1, 8}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        Seen whole;
        ASSERT_EQ(run(model.m, threads, a.x, &whole, &o), 0);
        const int64_t asked = whole.asked;
        // Asked within each chunk's work, not only between chunks.
        ASSERT_GT(asked, 8 * (int64_t)whole.chunks.size());
        vs_session* s = vs_session_new(model.m, threads);
        ASSERT_NE(s, nullptr);
        for (int i = 0; i < 8; ++i) {
            Seen cut;
            cut.stop_from = 1 + (asked - 1) * i / 8;
            SCOPED_TRACE(testing::Message() << "stopped from question " << cut.stop_from << " of " << asked);
            EXPECT_EQ(vs_transcribe(s, &src, &o, collect, &cut), 1);
            if (threads == 1) {
                EXPECT_EQ(cut.late, 0);
            }
            EXPECT_LT(cut.chunks.size(), whole.chunks.size());
            for (size_t k = 0; k < cut.chunks.size() && k < whole.chunks.size(); ++k)
                expect_same_chunk(cut, k, whole, k, 8.0, threads);
        }
        Seen again;
        ASSERT_EQ(vs_transcribe(s, &src, &o, collect, &again), 0);
        ASSERT_EQ(again.chunks.size(), whole.chunks.size());
        for (size_t k = 0; k < whole.chunks.size(); ++k) expect_same_chunk(again, k, whole, k, 8.0, threads);
        vs_session_free(s);
    }
    // A source of unknown length: chunks found as the samples come, then the final pass.
    Seen whole;
    ASSERT_EQ(run_stream(model.m, 2, a.x, &whole, &o), 0);
    for (int i = 0; i < 4; ++i) {
        Seen cut;
        cut.stop_from = 1 + (whole.asked - 1) * i / 4;
        EXPECT_EQ(run_stream(model.m, 2, a.x, &cut, &o), 1) << cut.stop_from;
        EXPECT_EQ(cut.late, 0);
        EXPECT_LT(cut.chunks.size(), whole.chunks.size());
    }
}

TEST(Transcribe, EmptyShortAndQuietSources) {
    Model model(kModel);
    ASSERT_NE(model.m, nullptr);
    struct Case {
        const char* what;
        std::vector<float> x;
    } cases[] = {
        {"no samples", {}},
        {"shorter than a block", std::vector<float>(300, 0.3f)},
        {"silence", std::vector<float>(16000 * 5, 0.0f)},
        {"non-finite", std::vector<float>(16000 * 3, NAN)},
    };
    for (auto& c : cases) {
        Seen seen;
        EXPECT_EQ(run(model.m, 2, c.x, &seen), 0) << c.what;
        EXPECT_TRUE(seen.chunks.empty()) << c.what;
    }
}

TEST(Transcribe, NonFiniteSamplesInSpeech) {
    std::vector<float> x = audio().x;
    x.resize(20 * 16000);
    for (size_t i = 1000; i < x.size(); i += 997) x[i] = i % 2 ? NAN : INFINITY;
    Model model(kModel);
    ASSERT_NE(model.m, nullptr);
    Seen seen;
    EXPECT_EQ(run(model.m, 2, x, &seen), 0);
    EXPECT_FALSE(seen.chunks.empty());
}

TEST(Transcribe, OptionsAndSourcesRefused) {
    Model model(kModel);
    ASSERT_NE(model.m, nullptr);
    const std::vector<float>& x = audio().x;
    for (double seconds : {0.9, 0.0, -5.0, (double)NAN, (double)INFINITY, 1e300}) {
        vs_transcribe_options o{seconds, 1, 1, nullptr};
        Seen seen;
        EXPECT_EQ(run(model.m, 2, x, &seen, &o), -1) << seconds;
        EXPECT_TRUE(seen.chunks.empty());
    }
    vs_transcribe_options short_chunks{7.9, 1, 1, nullptr};
    Seen seen;
    EXPECT_EQ(run(model.m, 2, x, &seen, &short_chunks), 0);
    for (const vs_chunk& c : seen.chunks) EXPECT_LE(c.end - c.start, (int64_t)(7.9 * 16000));
    // Unknown length without an available function.
    vs_session* s = vs_session_new(model.m, 1);
    vs_source src;
    vs_source_from_memory(&src, x.data(), -1);
    EXPECT_EQ(vs_transcribe(s, &src, nullptr, collect, &seen), -1);
    vs_session_free(s);
    EXPECT_EQ(vs_session_new(nullptr, 1), nullptr);
}

namespace {
struct Failing {
    const float* x;
    int64_t fail_from;
};
int failing_read(void* data, int64_t position, float* dst, uint64_t n) {
    Failing* f = static_cast<Failing*>(data);
    static int reads = 0;
    (void)reads;
    if (position + (int64_t)n > f->fail_from && position >= f->fail_from / 2) return -1;
    memcpy(dst, f->x + position, n * sizeof(float));
    return 0;
}
}  // namespace

// A source of known length that notes each read before the start of a chunk already delivered:
// the order vs_transcribe promises lets a caller give those samples back.
struct Behind {
    const float* x;
    std::atomic<int64_t> floor{0};  // the last delivered chunk's start
    std::atomic<int> behind{0};
    Seen seen;
};

int read_behind(void* data, int64_t position, float* dst, uint64_t n) {
    Behind* b = static_cast<Behind*>(data);
    if (position < b->floor.load()) b->behind++;
    memcpy(dst, b->x + position, n * sizeof(float));
    return 0;
}

int deliver_behind(void* user, const vs_chunk* c) {
    Behind* b = static_cast<Behind*>(user);
    b->floor = c->start;
    return collect(&b->seen, c);
}

TEST(Transcribe, NothingBeforeADeliveredChunkIsReadAgain) {
    const Audio& a = audio();
    // The second model retries pauses; 8 threads run parallel groups of the short chunks.
    for (const char* args : {kModel, kMixed}) {
        Model model(args);
        ASSERT_NE(model.m, nullptr);
        for (double seconds : {30.72, 8.0}) {
            for (int threads : {1, 8}) {
                Behind b;
                b.x = a.x.data();
                vs_session* s = vs_session_new(model.m, threads);
                ASSERT_NE(s, nullptr);
                vs_source src{(int64_t)a.x.size(), read_behind, &b, nullptr};
                const vs_transcribe_options o{seconds, 1, 1, nullptr};
                EXPECT_EQ(vs_transcribe(s, &src, &o, deliver_behind, &b), 0);
                vs_session_free(s);
                EXPECT_GE(b.seen.chunks.size(), 2u);
                EXPECT_EQ(b.behind.load(), 0) << seconds << " s, " << threads << " threads";
            }
        }
    }
}

TEST(Transcribe, RetryFlagOffAndReadFailure) {
    const Audio& a = audio();
    Model model(kModel);
    ASSERT_NE(model.m, nullptr);
    vs_transcribe_options off{30.72, 0, 1, nullptr};
    Seen seen;
    ASSERT_EQ(run(model.m, 2, a.x, &seen, &off), 0);
    for (const vs_chunk& c : seen.chunks) EXPECT_EQ(c.retries, 0);

    // Reads fail near the end once the analysis has passed: -1.
    Failing f{a.x.data(), (int64_t)a.x.size()};
    vs_session* s = vs_session_new(model.m, 2);
    vs_source src{(int64_t)a.x.size(), failing_read, &f, nullptr};
    f.fail_from = (int64_t)a.x.size() - 100;
    Seen failed;
    EXPECT_EQ(vs_transcribe(s, &src, nullptr, collect, &failed), -1);
    vs_session_free(s);
}

TEST(TranscribeUnknownLength, SameFinalTokensAsKnownLength) {
    const Audio& a = audio();
    Model model(kMixed);
    ASSERT_NE(model.m, nullptr);
    int provisional = 0, final_at_once = 0, retries = 0;
    for (double seconds : {30.72, 8.0}) {
        vs_transcribe_options o{seconds, 1, 1, nullptr};
        Seen known;
        ASSERT_EQ(run(model.m, 1, a.x, &known, &o), 0);
        for (const vs_chunk& c : known.chunks) retries += c.retries;
        for (int threads : {1, 2, 4, 8}) {
            Seen seen;
            // Samples arriving in pieces smaller than a chunk on the widest run.
            const int64_t piece = threads == 8 ? 40000 : 0;
            ASSERT_EQ(run_stream(model.m, threads, a.x, &seen, &o, piece), 0) << threads;
            int p = 0;
            const std::vector<size_t> last = final_deliveries(seen, &p);
            provisional += p;
            final_at_once += (int)last.size() - p;
            ASSERT_EQ(last.size(), known.chunks.size()) << seconds << " s, " << threads;
            for (size_t k = 0; k < last.size(); ++k)
                expect_same_chunk(seen, last[k], known, k, seconds, threads);
        }
    }
    // Both kinds of chunk and the retries of the final pass were seen.
    EXPECT_GT(provisional, 0);
    EXPECT_GT(final_at_once, 0);
    EXPECT_GT(retries, 0);
}

TEST(TranscribeUnknownLength, ChunksComeWhileTheSourceIsBeingMade) {
    const Audio& a = audio();
    Model model(kModel);
    ASSERT_NE(model.m, nullptr);
    vs_transcribe_options o{8.0, 1, 1, nullptr};
    // Half the audio holds several chunks: in order on one thread, chunk 0 is
    // delivered once chunk 1 is cut. (Parallel groups deliver when the
    // calling thread's own group finishes a chunk, which may wait for audio.)
    const int64_t half = (int64_t)a.x.size() / 2;
    Seen seen;
    bool early = false;
    ASSERT_EQ(run_stream(model.m, 1, a.x, &seen, &o, 16000, -1, half, &early), 0);
    EXPECT_TRUE(early) << "nothing delivered before the source went on";
}

TEST(TranscribeUnknownLength, StopInTheFinalPass) {
    const Audio& a = audio();
    vs_transcribe_options o{8.0, 1, 1, nullptr};
    // Stopping at the first re-delivered chunk ends the final pass there.
    Model model(kMixed);
    ASSERT_NE(model.m, nullptr);
    Seen all, stopped;
    ASSERT_EQ(run_stream(model.m, 2, a.x, &all, &o), 0);
    size_t streamed = 0;
    while (streamed < all.chunks.size() && all.chunks[streamed].index == (int64_t)streamed)
        ++streamed;
    ASSERT_LT(streamed, all.chunks.size()) << "nothing was put off";
    stopped.stop_at_repeat = true;
    EXPECT_EQ(run_stream(model.m, 2, a.x, &stopped, &o), 1);
    EXPECT_EQ(stopped.chunks.size(), streamed + 1);
}

TEST(TranscribeUnknownLength, EmptyShortAndBrokenSources) {
    Model model(kModel);
    ASSERT_NE(model.m, nullptr);
    for (size_t n : {0, 300}) {
        std::vector<float> x(n, 0.3f);
        Seen seen;
        EXPECT_EQ(run_stream(model.m, 2, x, &seen), 0) << n;
        EXPECT_TRUE(seen.chunks.empty()) << n;
    }
    // A short spoken source is one chunk, as when its length is known.
    std::vector<float> x = audio().x;
    x.resize(12 * 16000);
    Seen known, seen;
    ASSERT_EQ(run(model.m, 2, x, &known), 0);
    ASSERT_EQ(run_stream(model.m, 2, x, &seen), 0);
    ASSERT_EQ(known.chunks.size(), 1u);
    int provisional;
    const std::vector<size_t> last = final_deliveries(seen, &provisional);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(seen.chunks[last[0]].start, 0);
    EXPECT_EQ(seen.chunks[last[0]].end, (int64_t)x.size());
    // A source whose available count goes back below what was analysed fails.
    Seen broken;
    EXPECT_EQ(run_stream(model.m, 2, audio().x, &broken, nullptr, 0, 20 * 16000), -1);
}
