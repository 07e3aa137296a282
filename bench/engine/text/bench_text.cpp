// Text shaping over a 10-hour transcript (100,000 words): sentence shaping,
// the caption layout and the language guess must stay linear in its length.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "vesmer_engine.h"
#include "vocabulary.h"

namespace {

// Builds synthetic transcripts and token runs from fixed seeds or constants and times the engine's
// caption, language and sentence calls over them. The input sits in function-local statics, built
// before the timed loop and kept when a benchmark function is entered again, so making it is not
// measured. The caption and language benchmarks read a Transcript, whose words point into its own
// texts; the sentence benchmarks share one TokenRun, passed whole or chunk by chunk. Words per
// second is the figure to compare between lengths: it stays level while the cost is linear.
const int kWords = 100000;

// Each words[i].text borrows the characters of texts[i], so texts must not grow or change once the
// pointers are set. Moving a Transcript keeps them valid, because the vector's buffer moves along;
// a copy's words would still point into the original. Times are in milliseconds, and speakers
// stays empty when the generator sets none.
struct Transcript {
    std::vector<std::string> texts;
    std::vector<vs_caption_word> words;
    std::vector<int32_t> speakers;
    int64_t duration = 0;
};

// Speech-like timing: about 360 ms a word over 10 hours, with punctuation,
// pauses, overlaps and a change of speaker now and then.
Transcript realistic() {
    static const char* vocabulary[] = {
        "the", "of", "and", "to", "a", "in", "that", "it", "was", "for", "on", "are", "with",
        "they", "be", "at", "one", "have", "this", "from", "by", "hot", "word", "but", "what",
        "some", "is", "you", "or", "had", "there", "we", "can", "out", "other", "were", "which",
        "their", "time", "if", "will", "how", "said", "each", "tell", "does", "set", "three",
        "want", "air", "well", "also", "play", "small", "end", "put", "home", "read", "hand",
        "port", "large", "spell", "add", "even", "land", "here", "must", "big", "high", "such",
        "follow", "act", "why", "ask", "men", "change", "went", "light", "kind", "off", "need",
        "house", "picture", "try", "us", "again", "animal", "point", "mother", "world", "near",
        "build", "self", "earth", "father", "Mr.", "Smith", "government", "understanding",
        "extraordinary", "e.g.", "Dr.", "J."};
    const int vocab = sizeof vocabulary / sizeof *vocabulary;
    static const char* endings[] = {".", ",", "?", "!", ";", "\u2026"};
    // The fixed seed gives the same transcript on each run. Adding, dropping or reordering a draw
    // below changes everything after it, so timings from before and after such an edit are not
    // comparable.
    std::mt19937 rng(12345);
    Transcript t;
    t.texts.reserve(kWords);
    int64_t now = 0;
    int32_t speaker = 0;
    for (int i = 0; i < kWords; ++i) {
        std::string text = vocabulary[rng() % vocab];
        if (rng() % 10 == 0) text += endings[rng() % 6];
        if (rng() % 60 == 0) speaker = (speaker + 1) % 3;
        int64_t gap = 0;
        switch (rng() % 20) {
        case 0: gap = 1200 + rng() % 2000; break;
        case 1: case 2: gap = 300 + rng() % 500; break;
        // The word starts 60 ms before the previous one ends. As a length is at least 150 ms, its
        // start still falls at least 90 ms after the previous start, so starts keep rising.
        case 3: gap = -60; break;
        default: gap = rng() % 60; break;
        }
        now += gap;
        int64_t length = 150 + rng() % 250;
        t.texts.push_back(text);
        // The text pointer is left null here and filled in after the loop, when texts has its
        // final size. Short strings usually keep their characters inside the string object, so a
        // reallocation would leave earlier pointers dangling.
        t.words.push_back({nullptr, now, now + length});
        t.speakers.push_back(speaker);
        now += length;
    }
    for (int i = 0; i < kWords; ++i) t.words[i].text = t.texts[i].c_str();
    t.duration = now + 1000;
    return t;
}

// The same word at the same pace throughout: every layout costs the same, so
// the ties between equal paths are broken over and over.
Transcript uniform() {
    Transcript t;
    // Filled to its full size first, so the pointers taken in the loop stay valid.
    t.texts.assign(kWords, "word");
    for (int i = 0; i < kWords; ++i) {
        // Words abut exactly: word 2 runs from 720 to 1080 ms, and the last one ends at 36,000,000
        // ms, the duration set below.
        t.words.push_back({t.texts[i].c_str(), (int64_t)i * 360, (int64_t)i * 360 + 360});
    }
    t.duration = (int64_t)kWords * 360;
    return t;
}

// Speakers may be null, which runs the layout without speaker information; otherwise it runs
// parallel to the words.
void run_captions(benchmark::State& state, const Transcript& t, const int32_t* speakers,
                  const char* language) {
    // One slot per word, allocated outside the timed loop.
    std::vector<vs_caption> out(t.words.size());
    int64_t cues = 0;
    for (auto _ : state) {
        // Overwritten on each pass, so the counter reports the cues of a single pass, not a sum.
        cues = vs_captions(t.words.data(), t.words.size(), speakers, language, t.duration,
                           out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["cues"] = (double)cues;
    state.counters["words/s"] =
        benchmark::Counter((double)t.words.size(), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CaptionsEnglish(benchmark::State& state) {
    static const Transcript t = realistic();
    run_captions(state, t, t.speakers.data(), "en");
}
BENCHMARK(BM_CaptionsEnglish)->Unit(benchmark::kMillisecond);

void BM_CaptionsOtherLanguage(benchmark::State& state) {
    static const Transcript t = realistic();
    run_captions(state, t, nullptr, "fr");
}
BENCHMARK(BM_CaptionsOtherLanguage)->Unit(benchmark::kMillisecond);

void BM_CaptionsUniform(benchmark::State& state) {
    static const Transcript t = uniform();
    run_captions(state, t, nullptr, "en");
}
BENCHMARK(BM_CaptionsUniform)->Unit(benchmark::kMillisecond);

// Linearity: the same transcript cut to 1/8, 1/4, 1/2 and all of it.
void BM_CaptionsScaling(benchmark::State& state) {
    static const Transcript full = realistic();
    size_t n = (size_t)state.range(0);
    std::vector<vs_caption> out(n);
    for (auto _ : state) {
        // A prefix of the full transcript, from 12,500 words up to 100,000; the duration passed
        // remains that of the whole.
        benchmark::DoNotOptimize(vs_captions(full.words.data(), n, full.speakers.data(), "en",
                                             full.duration, out.data()));
    }
    state.counters["words/s"] =
        benchmark::Counter((double)n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CaptionsScaling)->Arg(kWords / 8)->Arg(kWords / 4)->Arg(kWords / 2)->Arg(kWords)
    ->Unit(benchmark::kMillisecond);

void BM_GuessLanguage(benchmark::State& state) {
    static const Transcript t = realistic();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vs_guess_language(t.words.data(), t.words.size()));
    }
    state.counters["words/s"] =
        benchmark::Counter((double)t.words.size(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GuessLanguage)->Unit(benchmark::kMillisecond);

// ---- sentences ----------------------------------------------------------

struct TokenRun {
    Vocabulary vocabulary;
    std::vector<vs_token> tokens;
    std::vector<int32_t> speakers;
};

// About 100,000 words in 450,000 frames of 80 ms, some split into two pieces,
// with punctuation, abbreviations, pauses and speaker changes; one stretch in
// five has no sentence end at all, so the 30 s cap cuts it.
const TokenRun& token_run() {
    // Built on first use and never freed, so the reference returned stays valid until the process
    // ends, and both sentence benchmarks measure the same tokens.
    static TokenRun* run = [] {
        static const char* pieces[] = {"_the", "_of", "_and", "_to", "_a", "_in", "_that",
                                       "_it", "_was", "_for", "_on", "_are", "_with", "_they",
                                       "_be", "_at", "_one", "_have", "_this", "_from", "_house",
                                       "_Mr", "_Smith", "_govern", "_under", "_3", "_world"};
        static const char* tails[] = {"ment", "standing", "s", "ed"};
        static const char* ends[] = {".", ",", "?", "!", "...", ";"};
        const int n_pieces = sizeof pieces / sizeof *pieces;
        TokenRun* r = new TokenRun;
        std::mt19937 rng(99);
        int32_t frame = 0, speaker = 0;
        bool unpunctuated = false;
        bool capital = true;
        for (int i = 0; i < kWords; ++i) {
            // Decided anew every 500 words; while it is set, no ending of any kind is added,
            // commas included.
            if (i % 500 == 0) unpunctuated = rng() % 5 == 0;
            if (rng() % 80 == 0) speaker = (speaker + 1) % 3;
            std::string piece = pieces[rng() % n_pieces];
            // The letter follows the leading underscore, so "_the" becomes "_The"; "_3" and "_Mr"
            // fall outside the range and stay as they are.
            if (capital && piece[1] >= 'a' && piece[1] <= 'z') piece[1] = (char)(piece[1] - 32);
            capital = false;
            int32_t d = 2 + (int32_t)(rng() % 3);
            // The pause, 2 to 11 frames or 160 to 880 ms, goes in before the token, leaving a hole
            // between it and the previous one.
            if (rng() % 12 == 0) frame += 2 + (int32_t)(rng() % 10);
            r->tokens.push_back({r->vocabulary.id(piece), frame, d});
            r->speakers.push_back(speaker);
            frame += d;
            if (rng() % 6 == 0) {
                r->tokens.push_back({r->vocabulary.id(tails[rng() % 4]), frame, 1});
                r->speakers.push_back(speaker);
                frame += 1;
            }
            if (!unpunctuated && rng() % 9 == 0) {
                int e = rng() % 6;
                r->tokens.push_back({r->vocabulary.id(ends[e]), frame, 1 + (int32_t)(rng() % 3)});
                r->speakers.push_back(speaker);
                frame += r->tokens.back().duration;
                // Only ".", "?" and "!" capitalise the next word; "...", "," and ";" do not.
                capital = e == 0 || e == 2 || e == 3;
            }
        }
        r->vocabulary.model();
        return r;
    }();
    return *run;
}

void BM_SentencesWhole(benchmark::State& state) {
    // The cast is legal because the object was created non-const.
    TokenRun& r = const_cast<TokenRun&>(token_run());
    const vs_model* model = r.vocabulary.model();
    std::vector<vs_sentence> out(r.tokens.size());
    int64_t k = 0;
    for (auto _ : state) {
        k = vs_sentences(model, r.tokens.data(), r.tokens.size(), r.speakers.data(), "en", 1,
                         out.data());
        benchmark::DoNotOptimize(out.data());
    }
    int64_t cut = 0;
    // Read after timing, from the sentences the last pass left in out.
    for (int64_t i = 0; i < k; ++i) cut += out[i].cut;
    state.counters["sentences"] = (double)k;
    state.counters["cap cuts"] = (double)cut;
    state.counters["tokens"] = (double)r.tokens.size();
    state.counters["words/s"] =
        benchmark::Counter((double)kWords, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SentencesWhole)->Unit(benchmark::kMillisecond);

// As transcript assembly calls it: after each chunk of about 30 s, over the
// unfinished tail plus the new chunk's tokens.
void BM_SentencesByChunk(benchmark::State& state) {
    TokenRun& r = const_cast<TokenRun&>(token_run());
    const vs_model* model = r.vocabulary.model();
    std::vector<vs_sentence> out(r.tokens.size());
    // 384 frames of 80 ms are 30.72 s.
    const int32_t chunk_frames = 384;
    int64_t total = 0;
    for (auto _ : state) {
        total = 0;
        // Tokens from start up to next are those passed to the next call; those before start
        // already belong to returned sentences.
        size_t start = 0, next = 0;
        while (next < r.tokens.size()) {
            // Measured from the first new token rather than from a fixed grid, so a chunk takes in
            // at least that token even after a long pause, and the loop always advances.
            int32_t limit = r.tokens[next].frame + chunk_frames;
            while (next < r.tokens.size() && r.tokens[next].frame < limit) ++next;
            bool final = next == r.tokens.size();
            // Tokens and speakers move by the same start to stay parallel, and out is refilled
            // from its beginning.
            int64_t k = vs_sentences(model, r.tokens.data() + start, next - start,
                                     r.speakers.data() + start, "en", final, out.data());
            // Steps over the tokens the sentences used. With 140 passed and 90 used, the other 50
            // are passed again ahead of the next chunk.
            for (int64_t i = 0; i < k; ++i) start += (size_t)out[i].count;
            total += k;
        }
    }
    state.counters["sentences"] = (double)total;
    // Counts each word once, though tokens of the tail are processed repeatedly, so the rate
    // includes the cost of that rework.
    state.counters["words/s"] =
        benchmark::Counter((double)kWords, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SentencesByChunk)->Unit(benchmark::kMillisecond);

}  // namespace
