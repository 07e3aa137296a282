// Stored transcripts: the reader's tolerance and fault texts, the writer's form,
// and the speaker edits.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>

#include "recent/store.h"
#include "support/temp_dir.h"
#include "vesmer/data.h"

namespace vesmer {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The seven members an item must have, without braces, so that a case can put them before or after
// others. It is 93 bytes long, and the columns in the tables below count on that: a change here
// moves them.
const std::string kItem =
    R"("id":"17","path":"/m/a.mp3","name":"a.mp3","duration":1.5,"finished":2,"took":0.5,"model":"m")";

// Closes the item and the given members into one object. The members start at column 96: one
// brace, 93 bytes of kItem and one comma come before them. They must be given without a leading
// comma.
std::string with_item(const std::string& rest) { return "{" + kItem + "," + rest + "}"; }

// Turns both outcomes into one text, so a table can hold faults and successes alike. Any fault
// must carry the key recent.unreadable; "read" stands for a transcript that parsed.
std::string fault_of(const std::string& text) {
  auto r = parse_transcript(text);
  if (!r) {
    EXPECT_EQ(r.error().key, "recent.unreadable");
    return r.error().detail;
  }
  return "read";
}

TEST(ReadTranscript, FaultTextsAndPositions) {
  const struct { std::string text; std::string fault; } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[]", "invalid type: sequence, expected struct Transcript at line 1 column 0"},
      {"\"x\"", "invalid type: string \"x\", expected struct Transcript at line 1 column 3"},
      {"{" + kItem + R"(,"peaks":[]})", "missing field `segments` at line 1 column 106"},
      {R"({"segments":[],"peaks":[]})", "missing field `id` at line 1 column 26"},
      {R"({"peaks":[],"peaks":[]})", "duplicate field `peaks` at line 1 column 19"},
      {"{\n\"peaks\": [256]}", "invalid value: integer `256`, expected u8 at line 2 column 13"},
      {R"({"peaks":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 12"},
      {R"({"peaks":[1.5]})", "invalid type: floating point `1.5`, expected u8 at line 1 column 13"},
      {R"({"peaks":[1,]})", "trailing comma at line 1 column 13"},
      {R"({"peaks":[1 2]})", "expected `,` or `]` at line 1 column 13"},
      {with_item(R"("peaks":[],"segments":[])") + " x", "trailing characters at line 1 column 122"},
      {R"({"peaks":[],"segments":[[1,2,"t"]]})", "invalid length 3, expected struct Segment with 5 elements at line 1 column 33"},
      {R"({"peaks":[],"segments":[[1,2,"t",[],1,2]]})", "trailing characters at line 1 column 39"},
      {R"({"peaks":[],"segments":[{"start":1,"end":2,"words":[]}]})", "missing field `text` at line 1 column 54"},
      {R"({"peaks":[],"segments":[{"start":1,"start":1}]})", "duplicate field `start` at line 1 column 42"},
      {R"({"peaks":[],"segments":[5]})", "invalid type: integer `5`, expected struct Segment at line 1 column 25"},
      {R"({"peaks":[],"segments":[],"names":["a",null]})", "invalid type: null, expected a string at line 1 column 43"},
      {R"({"peaks":[],"segments":[],"hidden":1})", "invalid type: integer `1`, expected a boolean at line 1 column 36"},
      {R"({"peaks":[],"segments":[],"id":5})", "invalid type: integer `5`, expected a string at line 1 column 33"},
      {with_item(R"("peaks":[],"segments":[],"finished":3)"), "duplicate field `finished` at line 1 column 133"},
      {with_item(R"("peaks":[],"segments":[],"size":1.5)"), "invalid type: floating point `1.5`, expected u64 at line 1 column 131"},
      {with_item(R"("peaks":[],"segments":[],"size":-1)"), "invalid value: integer `-1`, expected u64 at line 1 column 130"},
      {with_item(R"("peaks":[],"segments":[],"fps":null)"), "invalid type: null, expected f64 at line 1 column 131"},
      {R"({"peaks":[],"segments":[],"x":tru})", "expected ident at line 1 column 34"},
      {R"({"peaks":[],"segments":[],"x":"\q"})", "invalid escape at line 1 column 33"},
      {R"({"peaks":[],"segments":[],"x":"\ud800"})", "unexpected end of hex escape at line 1 column 38"},
      {R"({"peaks":[],"segments":[],"x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 37"},
      {"{\"peaks\":[],\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
      {R"({"peaks":[],"x":1e400})", "number out of range at line 1 column 21"},
      {R"({"peaks":[],"x":01})", "invalid number at line 1 column 18"},
      {R"({"peaks":[],"x":[1,2)", "EOF while parsing a list at line 1 column 20"},
      {R"({"peaks":[],"x")", "EOF while parsing an object at line 1 column 15"},
      {R"({"peaks":[],5:1})", "key must be a string at line 1 column 13"},
      {R"({"peaks":[],"x" 1})", "expected `:` at line 1 column 17"},
      {R"({"peaks":[],"x":1,})", "trailing comma at line 1 column 19"},
      {R"({"peaks":[],"x":"abc)", "EOF while parsing a string at line 1 column 20"},
      {"{\"x\":" + std::string(126, '[') + std::string(126, ']') + ",\"peaks\":[]}",
       "missing field `segments` at line 1 column 269"},
      {"{\"x\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 132"},
  };
  // The last two rows mark the depth limit for an unknown top-level member. The object and 126
  // arrays read on to the missing segments; the 127th array is refused at its bracket, column 5 +
  // 127 = 132.
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.text), c.fault) << c.text;
}

// A stored transcript holds no more than the program ever writes for its
// duration (500 words, segments, stretches and names a second, one second
// more, and 2,400 peaks); more is refused where it shows, whatever the order
// of the keys.
TEST(ReadTranscript, HoldsNoMoreThanItsDurationAllows) {
  // Words in the list form, eight bytes each and nine with the comma. Being this short, they can
  // be many without making the text large.
  auto words = [](size_t n) {
    std::string w;
    for (size_t i = 0; i < n; i++) w += std::string(i ? "," : "") + "[0,0,\"\"]";
    return w;
  };
  // Takes the duration as text, so a case can also give one that is not a number.
  auto item_with = [](const std::string& duration) {
    return R"("id":"17","path":"/m/a.mp3","name":"a.mp3","duration":)" + duration +
           R"(,"finished":2,"took":0.5,"model":"m")";
  };
  auto peaks = [](size_t n) {
    std::string p;
    for (size_t i = 0; i < n; i++) p += std::string(i ? "," : "") + "7";
    return p;
  };
  // 1.5 s: (1.5 + 1) x 500 = 1250 entries; one segment takes one of them.
  const std::string first = R"({"id":"17","path":"/m/a.mp3","name":"a.mp3","duration":1.5,"finished":2,"took":0.5,"model":"m","peaks":[],"segments":[[0,0,"",[)";
  const std::string too_many = "more words, segments and speakers than 1250, what a recording of its duration can hold";
  // With 1.5 s the limit is 1250: one segment and 1249 words fit; 1248 words, one segment and two
  // names make 1251. A missing duration, or one that isn't a number, leaves only the one second
  // more, so 500 words and their segment are one too many. 3600 s allow 3601 x 500 = 1,800,500.
  const struct {
    std::string what, text, fault;
  } cases[] = {
      {"at the limit", first + words(1249) + "]]]}", "read"},
      {"one word more", first + words(1250) + "]]]}", too_many + " at line 1 column *"},
      {"one name more", first + words(1248) + R"(]]],"names":["a","b"]})", "*"},
      {"duration after the words",
       R"({"peaks":[],"segments":[[0,0,"",[)" + words(1250) + "]]]," + item_with("1.5") + "}", "*"},
      {"no duration", R"({"peaks":[],"segments":[[0,0,"",[)" + words(500) + "]]],\"x\":1}", "*"},
      {"a duration that is no number", "{" + item_with("\"long\"") + R"(,"peaks":[],"segments":[[0,0,"",[)" + words(500) + "]]]}", "*"},
      {"a long recording holds more", "{" + item_with("3600") + R"(,"peaks":[],"segments":[[0,0,"",[)" + words(20000) + "]]]}", "read"},
      // Members come in any order: a duration beyond the first 64 KiB still reads,
      // bounded by the file's size cap there.
      {"a duration beyond the first 64 KiB",
       R"({"peaks":[],"segments":[[0,0,"",[)" + words(10000) + "]]]," + item_with("3600") + "}", "read"},
      {"2400 peaks", "{" + item_with("1") + R"(,"peaks":[)" + peaks(2400) + R"(],"segments":[]})", "read"},
      {"2401 peaks", "{" + item_with("1") + R"(,"peaks":[)" + peaks(2401) + R"(],"segments":[]})", "more than 2400 peaks at line 1 column *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = fault_of(c.text);
    // "*" alone accepts any limit and any column, for cases where the number is not the point. A
    // "*" at the end leaves only the column open. Any other text must match in full.
    if (c.fault == "*") EXPECT_EQ(got.rfind("more words, segments and speakers than ", 0), 0u) << got;
    else if (c.fault.ends_with("*")) EXPECT_EQ(got.rfind(c.fault.substr(0, c.fault.size() - 1), 0), 0u) << got;
    else EXPECT_EQ(got, c.fault);
  }
}

// The first fault ends the reading: what follows it in the file is never read,
// so bytes there that are no UTF-8 (or a 250 MB tail) change nothing. Bytes
// that are no UTF-8 before it make the file one that cannot be read as text.
TEST(ReadTranscript, StopsAtTheFirstFault) {
  TempDir dir;
  fs::create_directories(recent_dir(dir.path()));
  std::string words;
  // 2000 words are well over the 1250 entries that the 1.5 s in kItem allow, so the limit is
  // passed while the list is still going on.
  for (int i = 0; i < 2000; i++) words += std::string(i ? "," : "") + R"({"start":1.5,"end":1.75,"text":"word"})";
  // Nothing is closed here. If the reader went on to the end, it would report an unexpected end or
  // the bytes there, and not the limit.
  const std::string over = "{" + kItem + R"(,"peaks":[],"segments":[{"start":0,"end":1,"text":"x","words":[)" + words;
  const std::string too_many = "more words, segments and speakers than 1250, what a recording of its duration can hold";
  // Two keys separate the outcomes: recent.unreadable for text that breaks a rule, with its
  // position, and recent.gone with no detail when the bytes up to that point are no UTF-8. In
  // "\xc3\xa9" the bytes are a valid character, so the fault is a missing value at column 11.
  const struct {
    std::string what, text;
    uint64_t size;  // the file's size, a hole after the text; 0: the text's
    std::string key, detail;
  } cases[] = {
      {"over its bound, 250 MB", over, 250000000, "recent.unreadable", too_many + " at line 1 column *"},
      {"over its bound, then no UTF-8", over + "\xff\xfe]}]}", 0, "recent.unreadable", too_many + " at line 1 column *"},
      {"a broken list, then no UTF-8", "{\"peaks\":[1 2]}\xff", 0, "recent.unreadable",
       "expected `,` or `]` at line 1 column 13"},
      {"no UTF-8 where it stops", "{\"peaks\":[\xff]}", 0, "recent.gone", ""},
      {"no UTF-8 in a text before it stops", "{\"x\":\"\xc3\",\"peaks\":[1 2]}", 0, "recent.gone", ""},
      {"UTF-8 where it stops", "{\"peaks\":[\xc3\xa9]}", 0, "recent.unreadable", "expected value at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = transcript_path(dir.path(), "5");
    test::spit(file, c.text);
    // Makes the file longer without writing anything: the added part reads as zero bytes. A reader
    // that took in the whole file would meet 250 MB of them before it could answer.
    if (c.size) fs::resize_file(file, c.size);
    auto r = read_transcript(dir.path(), "5");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, c.key);
    if (c.detail.ends_with("*")) EXPECT_EQ(r.error().detail.rfind(c.detail.substr(0, c.detail.size() - 1), 0), 0u) << r.error().detail;
    else EXPECT_EQ(r.error().detail, c.detail);
  }
}

// The item alone, for a list rebuilt from the stored files: read from the
// members the program writes first, so a long transcript is not read whole, nor
// its faults further on met; a file written otherwise is read whole for it.
TEST(ReadTranscriptItem, FromTheFirstMembers) {
  TempDir dir;
  fs::create_directories(recent_dir(dir.path()));
  std::string words;
  for (int i = 0; i < 1000; i++) words += std::string(i ? "," : "") + R"([0,0,"w"])";
  const std::string rest = R"("peaks":[],"segments":[[0,0,"",[)" + words + "]]]";
  // Eight copies of the words come to about 80,000 bytes, which puts whatever follows them beyond
  // the first 64 KiB. The assertion below keeps that true if the words are changed.
  std::string long_words = words;
  for (int i = 0; i < 7; i++) long_words += "," + words;
  const std::string long_rest = R"("peaks":[],"segments":[[0,0,"",[)" + long_words + "]]]";
  ASSERT_GT(long_rest.size(), 64u << 10);
  // Whether a broken file reads depends on where its item is. With all the item's members in
  // front, a fault after them is not met. With the item behind the words, the whole file has to be
  // read, so the stray comma at its end fails it. Position 20 in the last case is the "m" of
  // "/m/a.mp3".
  const struct {
    std::string what, text;
    bool read;
  } cases[] = {
      {"as written", with_item(R"("transcribed":0.25,"fps":25,"size":9,"modified":8,)" + rest), true},
      {"broken further on", with_item(R"("transcribed":0.25,"fps":25,"size":9,"modified":8,)" + rest + ",5") + "\xff", true},
      {"four members left out, read whole", with_item(rest), true},
      {"after the words, read whole", "{" + rest + "," + kItem + "}", true},
      {"after 64 KiB of words, read whole", "{" + long_rest + "," + kItem + "}", true},
      {"after the words, and broken", "{" + rest + "," + kItem + ",}", false},
      {"without a name", R"({"id":"17","path":"/m/a.mp3","duration":1.5,"finished":2,"took":0.5,"model":"m",)" + rest + "}",
       false},
      {"a path that is no text", with_item(R"("transcribed":0.25,"fps":25,"size":9,"modified":8,)" + rest)
                                     .replace(20, 1, "\xff"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::spit(transcript_path(dir.path(), "17"), c.text);
    auto item = read_transcript_item(dir.path(), "17");
    EXPECT_EQ(bool(item), c.read);
    // The cases that must fail have no item to look at. The others give the same item whichever
    // way it was found.
    if (!item) continue;
    EXPECT_EQ(item->id, "17");
    EXPECT_EQ(item->path, "/m/a.mp3");
    EXPECT_EQ(item->duration, 1.5);
    EXPECT_EQ(item->model, "m");
  }
  // A proper id without a file is gone, while "x" is no id and is refused as such.
  EXPECT_EQ(read_transcript_item(dir.path(), "18").error().key, "recent.gone");
  EXPECT_EQ(read_transcript_item(dir.path(), "x").error().detail, "no such transcript");
}

TEST(ReadTranscript, ToleratesOptionalUnknownAndArrayForms) {
  // Inside a word, an unknown member may be nested 500 deep. At the top level,
  // FaultTextsAndPositions has 127 arrays refused already.
  const std::string deep_unknown = std::string(500, '[') + std::string(500, ']');
  // One text mixes the forms: segments, words and stretches as objects and as lists, members out
  // of order, unknown members at three levels, and a speaker that is null, absent or given.
  auto r = parse_transcript(with_item(
      R"("peaks":[0,255],"extra":{"a":[1,{"b":null}]},"segments":[)"
      R"({"start":0.5,"end":1.0,"text":"Hi there.","words":[[0.5,0.7,"Hi"],{"end":1.0,"start":0.7,"text":"there.","x":)" +
      deep_unknown + R"(}],"speaker":null,"y":[1,2]},)"
      R"([1,2,"b",[]],[2,3,"c",[],4]],"stretches":[[0.5,1,1],{"start":1,"end":2,"speaker":2}])"));
  ASSERT_TRUE(r) << r.error().detail;
  const Transcript& t = *r;
  EXPECT_EQ(t.item.id, "17");
  EXPECT_EQ(t.item.path, fs::path("/m/a.mp3"));
  // Members that were left out take zero, an empty text or an empty list, down to diarizer and
  // hidden at the end.
  EXPECT_EQ(t.item.transcribed, 0);
  EXPECT_EQ(t.item.size, 0u);
  EXPECT_EQ(t.peaks, (std::vector<uint8_t>{0, 255}));
  ASSERT_EQ(t.segments.size(), 3u);
  // A null speaker and an absent one both mean that there is none. The third segment's fifth
  // value, 4, is the only speaker among the segments.
  EXPECT_FALSE(t.segments[0].speaker);
  ASSERT_EQ(t.segments[0].words.size(), 2u);
  EXPECT_EQ(t.segments[0].words[1].text, "there.");
  EXPECT_FALSE(t.segments[1].speaker);
  EXPECT_EQ(t.segments[2].speaker, 4u);
  ASSERT_EQ(t.stretches.size(), 2u);
  EXPECT_EQ(t.stretches[1].speaker, 2u);
  EXPECT_TRUE(t.names.empty());
  EXPECT_EQ(t.diarizer, "");
  EXPECT_FALSE(t.hidden);
}

TEST(ReadTranscript, IdsAndMissingFiles) {
  TempDir dir;
  fs::create_directories(recent_dir(dir.path()));
  // An id is 1 to 24 digits. These are one digit too long, empty, with a letter, and a path; all
  // are refused as ids, with a key of their own, whether or not a file exists.
  for (std::string id : {std::string(25, '1'), std::string(), std::string("12a"), std::string("../1")}) {
    auto r = read_transcript(dir.path(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, "problem.unexpected");
    EXPECT_EQ(r.error().detail, "no such transcript");
  }
  // The longest id allowed. It passes the check, so the answer is now about the file: gone, with
  // no detail.
  const std::string id24(24, '9');
  auto r = read_transcript(dir.path(), id24);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "recent.gone");
  EXPECT_EQ(r.error().detail, "");
  // The stray byte is in a member the reader would skip, but the file still isn't text and counts
  // as gone.
  test::spit(transcript_path(dir.path(), id24), with_item("\"peaks\":[],\"segments\":[],\"x\":\"\xff\""));
  EXPECT_EQ(read_transcript(dir.path(), id24).error().key, "recent.gone");
}

// The transcript that the writer, comparison and speaker tests start from. It has what is easily
// written wrong: back slashes, quotes, a time of 1e16 that needs an exponent, and a second segment
// with no text, words or speaker.
Transcript sample() {
  Transcript t;
  t.item = Item{"1700000000000", "C:\\a\\b.mp4", "b.mp4", 12, 1700000001, 3.25, 2.5, "parakeet-tdt-0.6b-v3", 25, 99, 7};
  t.peaks = {1, 2, 3};
  t.segments = {Segment{0.5, 1e16, "A \"q\"", {Word{0.5, 0.75, "A"}, Word{0.75, 1e16, "\"q\""}}, 1},
                Segment{2, 3, "", {}, std::nullopt}};
  return t;
}

TEST(WriteTranscript, CompactFormWithOptionalMembers) {
  Transcript t = sample();
  // The whole text is compared, so the order of the members is fixed too. Doubles that are whole
  // end in ".0", 1e16 becomes "1e+16", and the second segment has no speaker member at all. Names,
  // stretches, diarizer and hidden are left out while empty or false.
  EXPECT_EQ(*write_transcript(t),
            R"({"id":"1700000000000","path":"C:\\a\\b.mp4","name":"b.mp4","duration":12.0,"finished":1700000001,)"
            R"("took":3.25,"transcribed":2.5,"model":"parakeet-tdt-0.6b-v3","fps":25.0,"size":99,"modified":7,)"
            R"("peaks":[1,2,3],"segments":[{"start":0.5,"end":1e+16,"text":"A \"q\"","words":[{"start":0.5,)"
            R"("end":0.75,"text":"A"},{"start":0.75,"end":1e+16,"text":"\"q\""}],"speaker":1},)"
            R"({"start":2.0,"end":3.0,"text":"","words":[]}]})");
  // Unnamed speakers keep their place: the empty name is written as "" so that later names would
  // not move up.
  t.names = {"Ann", ""};
  t.stretches = {Stretch{0, 1.5, 1}};
  t.diarizer = "nemotron-3-diarization";
  t.hidden = true;
  t.peaks.clear();
  t.segments.clear();
  const std::string text = *write_transcript(t);
  // Empty peaks and segments are still written, because the reader requires both. The four
  // optional members follow them in this order.
  EXPECT_NE(text.find(R"("peaks":[],"segments":[],"names":["Ann",""],"stretches":[{"start":0.0,"end":1.5,"speaker":1}],)"
                      R"("diarizer":"nemotron-3-diarization","hidden":true})"),
            std::string::npos);
  auto back = parse_transcript(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->item, t.item);
  EXPECT_EQ(back->names, t.names);

  // A path that is not UTF-8 can't be written as JSON, so the writer gives no text at all.
  t.item.path = fs::path("/x/\xff");
  EXPECT_FALSE(write_transcript(t));
  // Not a number is no reason to fail: it is written as null. The path has to be made good first,
  // or the writer would stop at that and never show this.
  t.segments.push_back(Segment{std::nan(""), 1, "x", {}, std::nullopt});
  t.item.path = "/ok";
  EXPECT_NE(write_transcript(t)->find(R"("start":null)"), std::string::npos);
}

// Numbers are read where they stand, to the same values as ever: beyond a
// double's range a tiny one is 0 and a huge one refused; an integer past 64
// bits is a floating point.
TEST(ReadTranscript, NumbersReadToTheirValues) {
  // 1e-400 is too small for a double and becomes 0. 18446744073709551616 is one more than 64
  // unsigned bits hold, and -9223372036854775809 one less than 64 signed bits do, so both are read
  // as floating point.
  const struct { const char* duration; double value; } cases[] = {
      {"1.5", 1.5},   {"-0", -0.0},        {"1e-400", 0.0},   {"2.5E+2", 250.0},
      {"12", 12.0},   {"0.1", 0.1},        {"-7.25e-3", -7.25e-3},
      {"18446744073709551616", 18446744073709551616.0},    {"-9223372036854775809", -9223372036854775809.0},
  };
  for (const auto& c : cases) {
    auto r = parse_transcript(std::string(R"({"id":"1","path":"/a","name":"a","finished":2,"took":0.5,"model":"m",)") +
                              R"("peaks":[],"segments":[],"duration":)" + c.duration + "}");
    ASSERT_TRUE(r) << c.duration << ": " << r.error().detail;
    EXPECT_EQ(r->item.duration, c.value) << c.duration;
    // -0.0 and 0.0 compare equal, so the sign has to be checked by itself.
    EXPECT_EQ(std::signbit(r->item.duration), std::signbit(c.value)) << c.duration;
  }
  // The number that was fine as a duration fails as a size: past 64 bits it has become a floating
  // point, and a u64 takes integers only.
  EXPECT_EQ(fault_of(with_item(R"("peaks":[],"segments":[],"size":18446744073709551616)")),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 148");
}

// The writer's own bytes, and nothing else, are a file as the program wrote
// it: another form of the same transcript, one that differs anywhere (beyond
// the first pieces compared too) or one cut short is not.
TEST(WrittenAs, TheWritersOwnBytesAlone) {
  Transcript t = sample();
  t.names = {"Ann", "B\\o'b"};
  // 5000 stretches make the text longer than three pieces of 64 KiB, as asserted below, so the
  // comparison has to go on well past its first piece.
  for (int i = 0; i < 5000; i++) t.stretches.push_back(Stretch{i * 0.015, i * 0.015 + 0.01, uint32_t(i % 2 + 1)});
  t.diarizer = "nemotron-3-diarization";
  const std::string text = *write_transcript(t);
  ASSERT_GT(text.size(), 3u * (64 << 10));
  auto read = parse_transcript(text);
  ASSERT_TRUE(read);
  EXPECT_TRUE(written_as(text, *read));

  // Changes the first place where the text occurs. The check is an EXPECT because an ASSERT can't
  // be used in a lambda that returns a value. If nothing is found the text comes back as it was,
  // since replacing at npos would throw.
  auto swap = [&](const std::string& from, const std::string& to) {
    std::string v = text;
    const size_t at = v.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? v : v.replace(at, from.size(), to);
  };
  // Each of these reads without a fault, and they differ from the writer's text only in form:
  // spaces, number forms, escapes for plain letters, member order, the list form, an unknown
  // member, or a default written out.
  const std::string variants[] = {
      " " + text,
      text + "\n",
      swap(R"({"id":)", R"({ "id":)"),
      swap(R"("duration":12.0)", R"("duration":12)"),
      swap(R"("took":3.25)", R"("took":3.250)"),
      swap(R"("took":3.25)", R"("took":325e-2)"),
      swap(R"("path":"C:\\a)", R"("path":"C:\u005ca)"),
      swap(R"("model":"parakeet)", R"("model":"\u0070arakeet)"),
      swap(R"("names":["Ann")", R"("names":["\u0041nn")"),
      swap(R"({"start":0.0,"end":0.01,"speaker":1})", R"({"end":0.01,"start":0.0,"speaker":1})"),
      swap(R"({"start":0.0,"end":0.01,"speaker":1})", R"([0.0,0.01,1])"),
      swap(R"("text":"","words":[]})", R"("text":"","words":[],"speaker":null})"),
      swap(R"("diarizer":)", R"("x":1,"diarizer":)"),
      swap(R"("segments":)", R"("hidden":false,"segments":)"),
      swap(R"("speaker":2}])", R"("speaker":2} ])"),
  };
  for (const std::string& v : variants) {
    auto other = parse_transcript(v);
    // Every variant must read first. Only then does the refusal below speak of its form and not of
    // a broken text.
    ASSERT_TRUE(other) << other.error().detail;
    EXPECT_FALSE(written_as(v, *other)) << v.substr(0, 200);
  }

  Transcript changed = *read;
  // Here the text is untouched and the transcript differs, in stretch 4000 of 5000, far behind the
  // first pieces. Its speaker was 1.
  changed.stretches[4000].speaker = 3;
  EXPECT_FALSE(written_as(text, changed));
  // One byte fewer and one byte more: the writer's text has to end exactly where the file does.
  EXPECT_FALSE(written_as(text.substr(0, text.size() - 1), *read));
  EXPECT_FALSE(written_as(text + "}", *read));
}

// The transcript `text` reads as; none when it faults, as `fault` says it must (empty: it must read).
std::optional<Transcript> read_or_fault(const std::string& text, const std::string& fault) {
  auto r = parse_transcript(text);
  if (!r) {
    // When no fault was expected, "read" stands in for it, so the failure message shows the
    // unexpected fault beside it.
    EXPECT_EQ(r.error().detail, fault.empty() ? "read" : fault);
    return std::nullopt;
  }
  EXPECT_EQ(fault, "") << "read";
  // Text that read although a fault was due has already failed the check above. Returning none
  // keeps the caller from comparing its values as well.
  if (!fault.empty()) return std::nullopt;
  return std::move(*r);
}

// The stretches read alike however they are written: the writer's own form, the
// same with other decimals, spaces, members or the list form, and the same faults
// where a stretch breaks a rule.
TEST(ReadTranscript, StretchesInEveryForm) {
  // Far more digits than a double can tell apart. The value must still be the nearest double,
  // 1.5555555555555556.
  const std::string long_time = "1." + std::string(400, '5');
  // The stretch starts at column 134: 95 bytes come before the members, and 38 more up to the
  // bracket. Without a speaker it is 24 bytes long, so its last brace, where the missing member is
  // noticed, is column 157. 4294967295 is the largest speaker a u32 holds; one more is refused at
  // its last digit.
  const struct {
    std::string stretch;
    Stretch read;
    std::string fault;  // empty: read
  } cases[] = {
      {R"({"start":0.5,"end":1.25,"speaker":2})", {0.5, 1.25, 2}, ""},
      {R"({"start":-0.0,"end":10799.993,"speaker":0})", {-0.0, 10799.993, 0}, ""},
      {R"({"start":0.50,"end":1.250,"speaker":4294967295})", {0.5, 1.25, 4294967295u}, ""},
      {R"({"start":5,"end":1e-3,"speaker":2})", {5, 0.001, 2}, ""},
      {R"({"start":)" + long_time + R"(,"end":1.25,"speaker":2})", {1.5555555555555556, 1.25, 2}, ""},
      {R"({ "start":0.5, "end":1.25, "speaker":2 })", {0.5, 1.25, 2}, ""},
      {R"({"start":0.5,"end":1.25,"speaker":2,"x":[1]})", {0.5, 1.25, 2}, ""},
      {R"({"speaker":2,"end":1.25,"start":0.5})", {0.5, 1.25, 2}, ""},
      {R"([0.5,1.25,2])", {0.5, 1.25, 2}, ""},
      {R"({"start":0.5,"end":1.25,"speaker":4294967296})", {}, "invalid value: integer `4294967296`, expected u32 at line 1 column 177"},
      {R"({"start":0.5,"end":1.25,"speaker":-1})", {}, "invalid value: integer `-1`, expected u32 at line 1 column 169"},
      {R"({"start":0.5,"end":1.25,"speaker":2.0})", {}, "invalid type: floating point `2.0`, expected u32 at line 1 column 170"},
      {R"({"start":0.5,"end":1.25,"speaker":02})", {}, "invalid number at line 1 column 169"},
      {R"({"start":00.5,"end":1.25,"speaker":2})", {}, "invalid number at line 1 column 144"},
      {R"({"start":1.,"end":1.25,"speaker":2})", {}, "invalid number at line 1 column 145"},
      {R"({"start":1e400,"end":1.25,"speaker":2})", {}, "number out of range at line 1 column 147"},
      {R"({"start":0.5,"end":1.25})", {}, "missing field `speaker` at line 1 column 157"},
      {R"({"start":0.5,"end":1.25,"speaker":2,"start":1.0})", {}, "duplicate field `start` at line 1 column 176"},
      {R"({"start":0.5,"end":1.25,"speaker":2)", {}, "expected `,` or `}` at line 1 column 169"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stretch);
    auto r = read_or_fault(with_item(R"("peaks":[],"segments":[],"stretches":[)" + c.stretch + "]"), c.fault);
    if (!r) continue;
    ASSERT_EQ(r->stretches.size(), 1u);
    EXPECT_EQ(r->stretches[0].start, c.read.start);
    // The second case has a start of -0.0, which equals 0.0 in the line above; only the sign bit
    // tells them apart.
    EXPECT_EQ(std::signbit(r->stretches[0].start), std::signbit(c.read.start));
    EXPECT_EQ(r->stretches[0].end, c.read.end);
    EXPECT_EQ(r->stretches[0].speaker, c.read.speaker);
  }

  // Times of every length and place of the point read to strtod's values, whole lists at once.
  uint64_t state = 88172645463325252ULL;
  // A xorshift step: each part changes state before the next one uses it, and the comma operator
  // returns the last value. A state of 0 would stay 0 for good.
  auto next = [&] { return state ^= state << 13, state ^= state >> 7, state ^= state << 17; };
  std::vector<std::string> times;
  std::string list;
  for (int i = 0; i < 20000; i++) {
    std::string digits;
    // One to twenty random digits, more than the 17 that a double needs at most, so some times
    // have to be rounded.
    for (uint64_t n = 1 + next() % 20; n > 0; n--) digits += char('0' + next() % 10);
    // Leaves at least one digit before the point. If all of them are before it, "0" is put after
    // it, as JSON wants a digit there. About one time in four is negative.
    const size_t point = 1 + next() % digits.size();
    std::string time = (next() % 4 ? "" : "-") + digits.substr(0, point) + "." + (point < digits.size() ? digits.substr(point) : "0");
    // JSON allows no leading zeros. With digits "00123" and the point after three, "001.23" loses
    // two characters and becomes "1.23". One digit before the point always remains, and the search
    // for the zero steps over a minus sign.
    if (digits[0] == '0' && point > 1) time.erase(time.find('0'), point - 1);
    times.push_back(time);
    list += (i ? R"(,{"start":)" : R"({"start":)") + time + R"(,"end":1.5,"speaker":1})";
  }
  // The duration is an hour so that the limit, 3601 x 500 entries, is far above the 20,000
  // stretches. With the 1.5 s of kItem they would be refused.
  auto r = parse_transcript(R"({"id":"17","path":"/m/a.mp3","name":"a.mp3","duration":3600.0,"finished":2,"took":0.5,)"
                            R"("model":"m","peaks":[],"segments":[],"stretches":[)" + list + "]}");
  ASSERT_TRUE(r) << r.error().detail;
  ASSERT_EQ(r->stretches.size(), times.size());
  for (size_t i = 0; i < times.size(); i++) {
    // The C library's conversion is the reference. The values must be equal and not just close, so
    // one unit in the last place is a failure.
    const double want = std::strtod(times[i].c_str(), nullptr);
    EXPECT_EQ(r->stretches[i].start, want) << times[i];
    EXPECT_EQ(std::signbit(r->stretches[i].start), std::signbit(want)) << times[i];
  }
}

// The words read alike however they are written, as the stretches do.
TEST(ReadTranscript, WordsInEveryForm) {
  // A text much longer than a usual word, to reach whatever the reader does differently for long
  // ones.
  const std::string long_text(300, 'w');
  // The first rows are in the writer's form, with texts that are empty, not ASCII, escaped or
  // long; the next ones use other forms. The word starts at column 162, so a missing text is
  // noticed at its last brace, 162 + 23 = 185.
  const struct {
    std::string word;
    Word read;
    std::string fault;  // empty: read
  } cases[] = {
      {R"({"start":0.5,"end":0.75,"text":"Hi"})", {0.5, 0.75, "Hi"}, ""},
      {R"({"start":0.5,"end":0.75,"text":""})", {0.5, 0.75, ""}, ""},
      {"{\"start\":0.5,\"end\":0.75,\"text\":\"caf\xc3\xa9\"}", {0.5, 0.75, "caf\xc3\xa9"}, ""},
      {R"({"start":0.5,"end":0.75,"text":"a \"q\" \\ b\u00e9"})", {0.5, 0.75, "a \"q\" \\ b\xc3\xa9"}, ""},
      {R"({"start":0.5,"end":0.75,"text":")" + long_text + R"("})", {0.5, 0.75, long_text}, ""},
      {R"({"start":1,"end":7.5e-1,"text":"x"})", {1, 0.75, "x"}, ""},
      {R"({"start":0.5,"end":0.75,"text":"x","y":[1]})", {0.5, 0.75, "x"}, ""},
      {R"({"start":0.5,"end":0.75,"text":"x" })", {0.5, 0.75, "x"}, ""},
      {R"({"text":"x","end":0.75,"start":0.5})", {0.5, 0.75, "x"}, ""},
      {R"([0.5,0.75,"x"])", {0.5, 0.75, "x"}, ""},
      {"{\"start\":0.5,\"end\":0.75,\"text\":\"a\tb\"}", {}, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 195"},
      {R"({"start":0.5,"end":0.75,"text":"x\q"})", {}, "invalid escape at line 1 column 196"},
      {R"({"start":0.5,"end":0.75,"text":5})", {}, "invalid type: integer `5`, expected a string at line 1 column 193"},
      {R"({"start":0.5,"end":0.75})", {}, "missing field `text` at line 1 column 185"},
      {R"({"start":0.5,"end":0.75,"text":"x")", {}, "expected `,` or `}` at line 1 column 196"},
      {R"({"start":0.5,"end":0.75,"text":"x)", {}, "EOF while parsing a string at line 1 column 195"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // For the case that must end early the closing brackets are left off. Its open text then takes
    // in only the brace added by with_item, and the end comes at column 195.
    auto r = read_or_fault(with_item(R"("peaks":[],"segments":[{"start":0.5,"end":1.0,"text":"x","words":[)" + c.word +
                                     (c.fault.starts_with("EOF") ? "" : "]}]")),
                           c.fault);
    if (!r) continue;
    ASSERT_EQ(r->segments.size(), 1u);
    ASSERT_EQ(r->segments[0].words.size(), 1u);
    const Word& w = r->segments[0].words[0];
    EXPECT_EQ(w.start, c.read.start);
    EXPECT_EQ(w.end, c.read.end);
    EXPECT_EQ(w.text, c.read.text);
  }

  // One word more than the duration allows (1250 entries for 1.5 s, the segment one of
  // them) faults at its brace in the writer's form too.
  auto segment_of = [](int words) {
    // The same limit as in HoldsNoMoreThanItsDurationAllows, now with words as the writer forms
    // them and not as lists.
    std::string list;
    for (int i = 0; i < words; i++) list += std::string(i ? "," : "") + R"({"start":0.5,"end":0.75,"text":"w"})";
    return with_item(R"("peaks":[],"segments":[{"start":0.5,"end":1.0,"text":"x","words":[)" + list + "]}]");
  };
  EXPECT_EQ(fault_of(segment_of(1249)), "read");
  // The first word's brace is at column 162, and each word with its comma takes 36 bytes. The
  // brace of word 1250 is therefore at 162 + 1249 x 36 = 45126. It has been seen but not taken, so
  // the column given is 45125.
  EXPECT_EQ(fault_of(segment_of(1250)),
            "more words, segments and speakers than 1250, what a recording of its duration can hold at line 1 column 45125");
}

// A stored file as the writer wrote it goes as it stands, its segments and
// stretches taken as the reader found them and left in its text; a file whose
// lists, or anything around them, differ from the writer's bytes of what was
// read is not, wherever that is. Either way the answer is the whole comparison's,
// and the transcript made whole holds every segment and stretch as read.
TEST(WrittenAs, AStoredFileAsReadWithItsLists) {
  TempDir dir;
  fs::create_directories(recent_dir(dir.path()));
  Transcript t = sample();
  // Times in milliseconds, as the program stores them.
  t.segments.clear();
  for (int i = 0; i < 300; i++) {
    // Texts long enough that the file's pieces, as it is read, end within some of them.
    Segment seg{i / 5.0, 0, "Seg " + std::to_string(i) + "." + std::string(1000, '.'), {}, std::nullopt};
    // Times come from whole milliseconds divided by 1000, which gives the double nearest to the
    // decimal, so the writer prints it short. Segment 150 has its word w1 from 30050 ms to 30090
    // ms, written 30.05 and 30.09; a case below looks for exactly that.
    for (int k = 0; k < 3; k++) seg.words.push_back(Word{(i * 200 + k * 50) / 1e3, (i * 200 + k * 50 + 40) / 1e3, "w" + std::to_string(k)});
    seg.end = seg.words.back().end;
    // Every fourth segment has no speaker. Segment 152 is one of them, with its last word at 30.5,
    // and the case that adds a null speaker uses it.
    if (i % 4) seg.speaker = i % 3 + 1;
    t.segments.push_back(seg);
  }
  for (int i = 0; i < 5000; i++) t.stretches.push_back(Stretch{i * 15 / 1e3, (i * 15 + 10) / 1e3, uint32_t(i % 3 + 1)});
  // By the loop this stretch would end at 37.51. The end of 37.128 occurs nowhere else among the
  // stretches, so a swap finds this one in the middle of the list, and its third decimal can be
  // turned into a trailing zero.
  t.stretches[2500] = Stretch{37.5, 37.128, 2};
  // Does the same for the last stretch, so that a difference right before the list's closing
  // bracket can be tried too.
  t.stretches.push_back(Stretch{75.5, 75.128, 3});
  t.diarizer = "nemotron-3-diarization";
  const std::string text = *write_transcript(t);
  auto swap = [&](const std::string& from, const std::string& to) {
    std::string v = text;
    const size_t at = v.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? v : v.replace(at, from.size(), to);
  };
  // What counts is the form and not the value. Another speaker or a longer text is still as
  // written, because the file is compared with what was read from that same file. A trailing zero,
  // a space, an escape that isn't needed or the list form gives false.
  const struct {
    std::string what, text;
    bool as_written;
  } cases[] = {
      {"as written", text, true},
      {"a speaker in the middle another", swap(R"("end":37.128,"speaker":2)", R"("end":37.128,"speaker":3)"), true},
      {"a time in the middle with a trailing zero", swap(R"("end":37.128,)", R"("end":37.120,)"), false},
      {"the last time with a trailing zero", swap(R"("end":75.128,)", R"("end":75.120,)"), false},
      {"a space between two stretches", swap(R"(2},{"start":37.515)", R"(2}, {"start":37.515)"), false},
      {"a space before the list ends", swap(R"(3}],"diarizer")", R"(3} ],"diarizer")"), false},
      {"a stretch as a list", swap(R"({"start":37.5,"end":37.128,"speaker":2})", R"([37.5,37.128,2])"), false},
      {"a space after the list's key", swap(R"("stretches":[)", R"("stretches": [)"), false},
      {"a segment's speaker another", swap(R"(],"speaker":2})", R"(],"speaker":3})"), true},
      {"a segment's text with quotes, escaped as written", swap(R"("text":"Seg 150.)", R"("text":"Seg \"150\".)"), true},
      {"a segment's text of 6000 bytes", swap(R"("text":"Seg 150.)", R"("text":"Seg 150.)" + std::string(5000, 'x')), true},
      {"a word's time in the middle with a trailing zero", swap(R"({"start":30.05,"end":30.09,"text":"w1"})", R"({"start":30.050,"end":30.09,"text":"w1"})"), false},
      {"a space between two words", swap(R"("text":"w0"},{"start":30.05)", R"("text":"w0"}, {"start":30.05)"), false},
      {"a segment without a speaker with a null one", swap(R"({"start":30.5,"end":30.54,"text":"w2"}]})", R"({"start":30.5,"end":30.54,"text":"w2"}],"speaker":null})"), false},
      {"a time before the lists", swap(R"("took":3.25)", R"("took":3.250)"), false},
      {"the diarizer after them escaped", swap(R"("diarizer":"n)", R"("diarizer":"\u006e)"), false},
      {"a line break at the end", text + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::spit(transcript_path(dir.path(), "5"), c.text);
    auto read = read_transcript_text(dir.path(), "5");
    ASSERT_TRUE(read) << read.error().detail;
    // The stored text comes back unchanged, which the ranges below depend on: they are offsets
    // into it.
    EXPECT_EQ(read->text, c.text);
    // The expected beginnings and ends are those of the text as first written, so only the first
    // case is checked for them. Each range runs from the opening bracket to just past the closing
    // one.
    if (&c == &cases[0]) {
      const std::string_view text_of(read->text);
      const std::string_view segments = text_of.substr(read->segments.from, read->segments.to - read->segments.from);
      EXPECT_TRUE(segments.starts_with(R"([{"start":0.0,"end":0.14,"text":"Seg 0....)")) << segments.substr(0, 50);
      EXPECT_TRUE(segments.ends_with(R"("text":"w2"}],"speaker":3}])")) << segments.substr(segments.size() - 50);
      const std::string_view stretches = text_of.substr(read->stretches.from, read->stretches.to - read->stretches.from);
      EXPECT_TRUE(stretches.starts_with(R"([{"start":0.0,"end":0.01,"speaker":1},{)")) << stretches.substr(0, 50);
      EXPECT_TRUE(stretches.ends_with(R"(},{"start":75.5,"end":75.128,"speaker":3}])")) << stretches.substr(stretches.size() - 50);
    }
    // Answers from the text and the ranges, without the lists having been built. The same question
    // is put to the whole transcript further down, and the two must agree.
    EXPECT_EQ(written_as(*read), c.as_written);
    // The lists stay in the text, in whatever form.
    EXPECT_TRUE(read->transcript.segments.empty() && read->transcript.stretches.empty());
    EXPECT_TRUE(read->segments.present() && read->stretches.present());
    // A copy, since the result is moved from a few lines on. From here the name means this case's
    // file and hides the text written above the table.
    const std::string text = read->text;
    // Written anew a record at a time: what the writer makes of all it read.
    std::string anew = "{";
    // The caller supplies the opening brace here and the closing one in the last comparison; the
    // call appends just the members between them. It has to give the writer's form even when the
    // file has another.
    EXPECT_EQ(append_transcript_anew(anew, *read, SIZE_MAX), Anew::Written);
    // Takes the result over and fills in the lists that were left in the text. Nothing may use the
    // result after this, which is why the checks on it come first.
    const Transcript whole = whole_transcript(std::move(*read));
    EXPECT_EQ(written_as(text, whole), c.as_written);
    const Transcript parsed = *parse_transcript(text);
    // The lengths are asserted before the loop, which uses one index for both lists.
    ASSERT_EQ(whole.stretches.size(), parsed.stretches.size());
    for (size_t i = 0; i < parsed.stretches.size(); i++) {
      EXPECT_EQ(whole.stretches[i].start, parsed.stretches[i].start) << i;
      EXPECT_EQ(whole.stretches[i].end, parsed.stretches[i].end) << i;
      EXPECT_EQ(whole.stretches[i].speaker, parsed.stretches[i].speaker) << i;
    }
    // Comparing what the writer makes of both covers all the other members at once, segments and
    // words included.
    EXPECT_EQ(*write_transcript(whole), *write_transcript(parsed));
    EXPECT_EQ(anew + "}", *write_transcript(parsed));
  }
}

TEST(SaveSpeakers, AcceptsRegroupingOnly) {
  TempDir dir;
  Transcript t = sample();
  fs::create_directories(recent_dir(dir.path()));
  // An empty transcript has an empty id, which is refused before there is any file to name after
  // it.
  EXPECT_EQ(save_transcript(dir.path(), Transcript{}).error().detail, "no such transcript");
  ASSERT_TRUE(save_transcript(dir.path(), t));
  const std::string id = t.item.id;

  // The same words and joined text, divided and labelled differently.
  std::vector<Segment> split = {Segment{0.5, 0.75, "A", {t.segments[0].words[0]}, 2},
                                Segment{0.75, 1e16, "\"q\"", {t.segments[0].words[1]}, 1},
                                Segment{2, 3, "", {}, 1}};
  // The segment texts are joined with a space between them. The third one is empty, which leaves
  // the space at the end. The stored pair, A "q" and an empty text, joins to the same string, so
  // the new division is accepted.
  EXPECT_EQ(words_and_text(split).second, "A \"q\" ");
  // The edit moves the second word into a segment of its own and gives new speakers, but the words
  // and their times stay the same and in order.
  EXPECT_TRUE(save_speakers(dir.path(), id, split, {"Bo"}, {Stretch{0, 1, 2}}, true));
  auto r = read_transcript(dir.path(), id);
  ASSERT_TRUE(r);
  const Transcript& saved = *r;
  EXPECT_EQ(saved.segments.size(), 3u);
  EXPECT_EQ(saved.names, std::vector<std::string>{"Bo"});
  EXPECT_TRUE(saved.hidden);
  // The item and the peaks are not passed to save_speakers, so they have to be carried over from
  // the stored file.
  EXPECT_EQ(saved.item, t.item);
  EXPECT_EQ(saved.peaks, t.peaks);

  // Works on a copy of the accepted division, so each edit stands alone and is the only reason for
  // the refusal.
  auto changed = [&](auto edit) {
    std::vector<Segment> s = split;
    edit(s);
    return save_speakers(dir.path(), id, s, {}, {}, false);
  };
  // A letter of a word, a word's end, a word too many and a segment's text. The last gives only
  // one more space in the joined text, and even that is refused.
  for (auto p : {changed([](auto& s) { s[0].words[0].text = "a"; }),
                 changed([](auto& s) { s[1].words[0].end = 2; }),
                 changed([](auto& s) { s[2].words.push_back(Word{2, 3, "x"}); }),
                 changed([](auto& s) { s[0].text = "A "; })}) {
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().detail, "the speakers don't match the transcript");
  }
  // A proper id with no file behind it is reported as gone, not as a mismatch.
  EXPECT_EQ(save_speakers(dir.path(), "404", split, {}, {}, false).error().key, "recent.gone");
}

// A list the edit leaves as it was is copied from the stored file as it stands, any other written
// anew: either way the file is what the writer makes of the edited transcript, byte for byte.
TEST(SaveSpeakers, TheFileIsTheEditedTranscriptAsWritten) {
  TempDir dir;
  fs::create_directories(recent_dir(dir.path()));
  Transcript t = sample();
  t.segments[0].speaker = 1;
  // Both lists need content, or there would be nothing to copy when they stay the same and nothing
  // to change when they don't.
  t.stretches = {Stretch{0, 0.75, 1}, Stretch{0.75, 2.5, 2}};
  t.names = {"Ann"};
  struct Case {
    const char* what;
    std::function<void(Transcript&)> edit;
  };
  // The first two edits leave both lists alone; the others change one of them and leave the other.
  // Clearing the stretches also has to remove their member from the file, as the writer leaves out
  // an empty list.
  const Case cases[] = {
      {"a rename", [](Transcript& e) { e.names = {"Bo"}; }},
      {"hidden", [](Transcript& e) { e.hidden = true; }},
      {"a stretch's speaker", [](Transcript& e) { e.stretches[1].speaker = 3; }},
      {"a stretch's end", [](Transcript& e) { e.stretches[0].end = 0.5; }},
      {"a stretch fewer", [](Transcript& e) { e.stretches.pop_back(); }},
      {"no stretches", [](Transcript& e) { e.stretches.clear(); }},
      {"a segment's speaker", [](Transcript& e) { e.segments[0].speaker = 2; }},
      {"a segment without one", [](Transcript& e) { e.segments[0].speaker.reset(); }},
  };
  for (const Case& c : cases) {
    // Stores the starting transcript again, over the result of the case before, so that edits
    // don't add up.
    ASSERT_TRUE(save_transcript(dir.path(), t));
    Transcript edited = t;
    c.edit(edited);
    ASSERT_TRUE(save_speakers(dir.path(), t.item.id, edited.segments, edited.names, edited.stretches, edited.hidden))
        << c.what;
    // Opened as binary and read to the end, because the comparison is about bytes and not about
    // what they parse to.
    std::ifstream in(transcript_path(dir.path(), t.item.id), std::ios::binary);
    // The extra brackets around the first iterator are needed: without them the line would declare
    // a function.
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, *write_transcript(edited)) << c.what;
  }
}

}  // namespace
}  // namespace vesmer
