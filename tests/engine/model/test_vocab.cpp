// Detokenizing with the punctuation rule, piece texts, and grouping tokens into words.
#include <gtest/gtest.h>

#include "vsf_image.h"

using namespace vsf;

namespace {

#define MARK "\xE2\x96\x81"

// A model record holding only a vocabulary view over a checked block.
struct VocabModel {
    Bytes block;
    vs_model model{};
    ~VocabModel() { free(model.vocab.punct_set); }

    VocabModel(const std::vector<std::string>& pieces, const std::vector<uint8_t>& types,
               const std::string& punct) {
        block = vocab_block(pieces, types, punct);
        char err[256] = {0};
        EXPECT_EQ(vs_check_vocab(block.data(), block.size(), err, sizeof err), 0) << err;
        uint32_t n = (uint32_t)pieces.size();
        model.vocab.count = n;
        model.vocab.offsets = reinterpret_cast<const uint32_t*>(block.data() + 4);
        model.vocab.types = block.data() + 4 + 4 * (n + 1);
        model.vocab.text = reinterpret_cast<const char*>(model.vocab.types + n);
        model.vocab.punct_len = (uint32_t)punct.size();
        model.vocab.punct = reinterpret_cast<const char*>(block.data() + block.size() - punct.size());
        EXPECT_EQ(vs_vocab_index(&model.vocab), 0);
    }
};

// Ids: 0 unknown, 1 control, 2 "▁Hello", 3 "▁world", 4 ",", 5 "▁", 6 "▁the",
// 7 "é", 8 "a", 9 "▁New▁York", 10 "¿", 11 "", 12 "s", 13 "▁😀".
const VocabModel& vocab() {
    static VocabModel v({"<unk>", "<pad>", MARK "Hello", MARK "world", ",", MARK, MARK "the",
                         "\xC3\xA9", "a", MARK "New" MARK "York", "\xC2\xBF", "", "s", MARK "\xF0\x9F\x98\x80"},
                        {2, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, ",.\xC2\xBF\xF0\x9F\x98\x80");
    return v;
}

std::vector<vs_token> tokens(const std::vector<int32_t>& ids) {
    std::vector<vs_token> t;
    int32_t frame = 0;
    for (int32_t id : ids) t.push_back({id, frame++, 1});
    return t;
}

std::string text(const std::vector<int32_t>& ids, uint64_t* length = nullptr) {
    std::vector<vs_token> t = tokens(ids);
    char buf[256];
    memset(buf, 'Z', sizeof buf);
    uint64_t n = vs_detokenize(&vocab().model, t.data(), t.size(), buf, sizeof buf);
    if (length) *length = n;
    EXPECT_EQ(n, strlen(buf));
    return buf;
}

}  // namespace

TEST(Detokenize, Texts) {
    struct Case {
        std::vector<int32_t> ids;
        std::string want;
    };
    const Case cases[] = {
        {{2, 3, 4}, "Hello world,"},
        {{2, 5, 4}, "Hello,"},                 // the lone mark's space is dropped before the comma
        {{5, 6}, " the"},                      // a first lone mark is dropped entirely
        {{2, 0, 3}, "Hello \xE2\x81\x87  world"},  // unknown piece between two words
        {{1, 6}, "the"},                       // a control piece produces nothing
        {{6, 1, 6}, "the the"},
        {{-1, 99, 6, 14}, "the"},              // invalid ids contribute nothing
        {{9}, "New York"},                     // a mark inside a piece is a space
        {{6, 5, 10}, "the\xC2\xBF"},           // multi-byte punctuation
        {{6, 7, 12}, "the\xC3\xA9s"},
        {{6, 13}, "the\xF0\x9F\x98\x80"},     // four-byte punctuation
        {{8, 4, 4}, "a,,"},
        {{11, 6}, "the"},                      // an empty first piece leaves the mark to drop
        {{0, 4}, " \xE2\x81\x87,"},            // the space after the unknown mark is dropped
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(text(c.ids), c.want) << c.want;
}

TEST(Detokenize, CutsOnCharacterBoundaries) {
    std::vector<vs_token> t = tokens({8, 7});  // "aé", 3 bytes
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(vs_detokenize(&vocab().model, t.data(), t.size(), buf, 3), 3u);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(vs_detokenize(&vocab().model, t.data(), t.size(), buf, 4), 3u);
    EXPECT_STREQ(buf, "a\xC3\xA9");
    EXPECT_EQ(vs_detokenize(&vocab().model, t.data(), t.size(), buf, 1), 3u);
    EXPECT_STREQ(buf, "");
    buf[0] = 'Q';
    EXPECT_EQ(vs_detokenize(&vocab().model, t.data(), t.size(), buf, 0), 3u);
    EXPECT_EQ(buf[0], 'Q');
    EXPECT_EQ(vs_detokenize(&vocab().model, nullptr, 0, buf, 0), 0u);
    EXPECT_EQ(buf[0], 'Q');
    // A dropped space reaches back into the buffer's last byte.
    std::vector<vs_token> u = tokens({2, 5, 4});  // "Hello" + " " dropped + ","
    char small[7];
    EXPECT_EQ(vs_detokenize(&vocab().model, u.data(), u.size(), small, sizeof small), 6u);
    EXPECT_STREQ(small, "Hello,");
}

TEST(Detokenize, PieceText) {
    uint32_t n = 99;
    const char* p = vs_piece_text(&vocab().model, 2, &n);
    EXPECT_EQ(std::string(p, n), MARK "Hello");
    EXPECT_STREQ(vs_piece_text(&vocab().model, -1, &n), "");
    EXPECT_EQ(n, 0u);
    vs_piece_text(&vocab().model, 14, &n);
    EXPECT_EQ(n, 0u);
    vs_piece_text(&vocab().model, 11, &n);
    EXPECT_EQ(n, 0u);
}

TEST(Words, Grouping) {
    std::vector<vs_token> t = {{8, 0, 1}, {2, 2, 2}, {12, 4, 0}, {4, 5, 1}, {99, 6, 3}, {6, 10, 1}, {-5, 12, 2}};
    std::vector<vs_word> w(t.size());
    ASSERT_EQ(vs_words(&vocab().model, t.data(), t.size(), w.data()), 3u);
    // "a" starts a first word even without a mark; invalid ids join the current word.
    EXPECT_EQ(w[0].first, 0u);
    EXPECT_EQ(w[0].count, 1u);
    EXPECT_EQ(w[0].start, 0);
    EXPECT_EQ(w[0].end, 1);
    EXPECT_EQ(w[1].first, 1u);
    EXPECT_EQ(w[1].count, 4u);
    EXPECT_EQ(w[1].start, 2);
    EXPECT_EQ(w[1].end, 9);
    EXPECT_EQ(w[2].first, 5u);
    EXPECT_EQ(w[2].count, 2u);
    EXPECT_EQ(w[2].start, 10);
    EXPECT_EQ(w[2].end, 14);

    std::vector<vs_token> bad = {{-1, 3, 1}, {500, 4, 2}};
    ASSERT_EQ(vs_words(&vocab().model, bad.data(), bad.size(), w.data()), 1u);
    EXPECT_EQ(w[0].count, 2u);
    EXPECT_EQ(w[0].start, 3);
    EXPECT_EQ(w[0].end, 6);
    EXPECT_EQ(vs_words(&vocab().model, nullptr, 0, w.data()), 0u);
}

TEST(Detokenize, WriterVocabulary) {
    char err[512] = {0};
    vs_model* m = vs_model_open(writer_file("--preset tiny --seed 5").c_str(), err, sizeof err);
    ASSERT_NE(m, nullptr) << err;
    // The writer's pieces: 0 "<unk>", 1-6 ".,?!;:", 7 "▁the", 8 "▁and".
    std::vector<vs_token> t = tokens({7, 8, 2, 7, 1});
    char buf[64];
    EXPECT_EQ(vs_detokenize(m, t.data(), t.size(), buf, sizeof buf), 13u);
    EXPECT_STREQ(buf, "the and, the.");
    vs_model_free(m);
}
