#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesmer::score {

// How a transcript compares with its reference text.
struct Score {
    bool identical = false;   // same raw words, byte for byte
    uint64_t words = 0;       // normalised reference words
    uint64_t word_errors = 0; // word edit distance over normalised words
    double wer = 0.0;         // word_errors * 100 / words; 0 without words
    uint64_t char_edits = 0;  // character edits over the differing spans
    // Reference side, transcript side of the first eight differing spans.
    std::vector<std::pair<std::string, std::string>> diff;
};

// Compares a transcript with its reference; both UTF-8.
Score score_transcript(std::string_view transcript, std::string_view reference);

// The pieces of a text between runs of white space.
std::vector<std::string> split_words(std::string_view text);
// Letters, digits and U+0027 only, lower-cased; empty when nothing is kept.
std::string normalize_word(std::string_view word);
std::string join_words(const std::vector<std::string>& words, size_t begin, size_t end);
// Code points of a text with each character replaced by its lower-case mapping.
std::u32string lowercase_chars(std::string_view text);
// A span's side for the diff: the word before, the range in guillemets, the word after.
std::string render_diff_side(const std::vector<std::string>& words, size_t begin, size_t end);

// One "diff" element of the JSON form: [reference side, transcript side].
nlohmann::ordered_json score_diff_entry(const std::pair<std::string, std::string>& entry);

}  // namespace vesmer::score
