// Data folder, problem builders, number text, text helpers and the atomic writer.

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vesmer/data.h"
#include "vesmer/files.h"
#include "vesmer/json_reader.h"
#include "vesmer/json_text.h"
#include "vesmer/json_text.h"
#include "vesmer/text.h"

namespace vesmer {
namespace {

using test::TempDir;

// The table pins the layout: plain decimals from 0.00001 up to but not including 1e16, exponents
// outside that range, ".0" after a whole number, and the sign of -0.0 kept. JSON has no NaN or
// infinity, so those become null.
TEST(NumberText, ShortestRoundTripLayout) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct { double v; const char* text; } cases[] = {
      {24.0, "24.0"},       {1.0, "1.0"},          {0.0, "0.0"},       {-0.0, "-0.0"},
      {680, "680.0"},       {1.25, "1.25"},        {0.00001, "0.00001"}, {0.000015, "0.000015"},
      {12.34, "12.34"},     {0.5, "0.5"},          {-3, "-3.0"},       {120, "120.0"},
      {1e16, "1e+16"},      {1.5e-7, "1.5e-7"},    {2.5e-7, "2.5e-7"}, {9.999999e-6, "9.999999e-6"},
      {1e15, "1000000000000000.0"},                {123456789012345.6, "123456789012345.6"},
      {0.1 + 0.2, "0.30000000000000004"},          {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},   {-1.5e20, "-1.5e+20"}, {std::nan(""), "null"}, {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_number(c.v), c.text) << c.text;
}

TEST(NumberText, ReadsBackExactly) {
  // These values need many digits or sit near where the layout changes, so exact equality shows
  // that no bit is lost on the way through text.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3e9, 6.02214076e23, 1e-5, 9.999999999999999e15, 1e16}) {
    EXPECT_EQ(std::strtod(json_number(v).c_str(), nullptr), v);
  }
}

// A number's text is known as written without writing it only when it is: the
// writer's own texts of up to 15 significant digits are, and no other text is
// taken for one (other decimals, trailing zeros, more digits, exponents).
TEST(NumberText, KnownAsWrittenOnlyWhenItIs) {
  // False means only that the text alone does not settle it. 123456789012345.6 is just what the
  // writer gives, yet it has 16 significant digits and so is not known. 10000000000000000.0 and
  // 0.000001 are false because the writer uses an exponent for those values.
  const struct { const char* text; bool known; } cases[] = {
      {"0.0", true},       {"-0.0", true},      {"1.0", true},         {"680.0", true},     {"0.128", true},
      {"10799.993", true}, {"-3.25", true},     {"0.00001", true},     {"0.000015", true},  {"1000000000000000.0", true},
      {"123456789012345.0", true},              {"12345678901234.5", true},                 {"0.123456789012345", true},
      {"123456789012345.6", false},             {"0.30000000000000004", false},             {"10000000000000000.0", false},
      {"0.000001", false}, {"0.120", false},    {"1.50", false},       {"0.00", false},     {"00.5", false},
      {"-00.5", false},    {"1", false},        {"-0", false},         {"1.", false},       {".5", false},
      {"1e+16", false},    {"1.5e-7", false},   {"1.0e2", false},      {"+1.0", false},     {"1.0 ", false},
      {"", false},         {"-", false},        {"1.2.3", false},      {"0x1.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_number_is_written(c.text), c.known) << c.text;
    if (c.known) {
      EXPECT_EQ(json_number(std::strtod(c.text, nullptr)), c.text);
    }
  }
  // Times in milliseconds over a day, and decimals of every length and place of the point:
  // known exactly when the writer writes them so.
  for (int ms = 0; ms < 86400000; ms += 997) {
    // The largest time here is below 86400 s with three decimals, so at most 8 significant digits,
    // well inside the 15 that must be known.
    const std::string text = json_number(ms / 1000.0);
    EXPECT_TRUE(json_number_is_written(text)) << text;
  }
  // The seed is fixed so that a failure comes back on the next run. It must not be zero, since
  // these shifts and xors would then give zero for ever.
  uint64_t state = 88172645463325252ULL;
  auto next = [&] { return state ^= state << 13, state ^= state >> 7, state ^= state << 17; };
  for (int i = 0; i < 200000; i++) {
    std::string digits;
    // One to 18 digits, so that texts fall on both sides of the 15-digit limit.
    for (uint64_t n = 1 + next() % 18; n > 0; n--) digits += char('0' + next() % 10);
    // The point anywhere in the digits or up to six zeros before them; a leading zero only before the point.
    const size_t point = next() % (digits.size() + 7);
    // With digits "125", point 0 or 4 gives "0.125", 1 gives "1.25", 3 gives "125." (completed
    // below), 6 gives "0.00125" and 9 gives "0.00000125".
    std::string text = point == 0 || point > digits.size() ? "0." + std::string(point ? point - digits.size() - 1 : 0, '0') + digits
                                                           : digits.substr(0, point) + "." + digits.substr(point);
    if (text.back() == '.') text += '0';
    // Drops texts such as "01.5", whose whole part has a needless leading zero; "0.5" stays.
    if (text[0] == '0' && text[1] != '.') continue;
    if (next() % 2) text = "-" + text;
    // The reference answer: the text is as written if reading it and writing the value again gives
    // the same characters.
    const bool written = json_number(std::strtod(text.c_str(), nullptr)) == text;
    std::string significant;
    // Leading zeros are skipped here and trailing ones removed by the next loop, so "-0.00120"
    // counts as "12", two significant digits.
    for (char c : text) if (c >= '0' && c <= '9' && (c != '0' || !significant.empty())) significant += c;
    while (!significant.empty() && significant.back() == '0') significant.pop_back();
    // A known text must be one the writer gives. The other way round, a written text may go
    // unrecognised only when it has more than 15 significant digits. Texts that are neither need
    // no check.
    if (json_number_is_written(text)) {
      EXPECT_TRUE(written) << text;
    } else if (written) {
      EXPECT_GT(significant.size(), 15u) << text;
    }
  }
}

// The reader's quick path for the writer's records says a time is as written exactly when the
// text alone says so, and reads it as strtod does: long, padded and short decimals alike.
TEST(NumberText, RecordsReadAsWrittenAsTheTextSays) {
  // Besides the edges of the layout, the list has a whole part of 22 digits, more than a 64-bit
  // integer holds, and a fraction whose first nonzero digit is the 22nd.
  std::vector<std::string> texts = {"0.0",  "-0.0", "1.0",  "680.0", "0.128", "10799.993", "-3.25", "0.00001",
                                    "0.000015", "1000000000000000.0", "123456789012345.0", "12345678901234.5",
                                    "0.123456789012345", "123456789012345.6", "0.30000000000000004",
                                    "10000000000000000.0", "0.000001", "0.120", "1.50", "0.00", "12300.0",
                                    "1234567890123456789012.5", "0.0000000000000000000001"};
  uint64_t state = 88172645463325252ULL;
  auto next = [&] { return state ^= state << 13, state ^= state >> 7, state ^= state << 17; };
  for (int i = 0; i < 20000; i++) {
    // Up to 8 digits, and in about a third of the texts up to 11 zeros after them, so the whole
    // part alone can pass 15 digits.
    std::string whole = std::to_string(next() % 100000000) + std::string(next() % 3 ? 0 : next() % 12, '0');
    // Zeros in front make small fractions; zeros at the end make padded ones, which the writer
    // would not give.
    std::string fraction = std::string(next() % 7, '0') + std::to_string(next() % 1000000000) + std::string(next() % 3, '0');
    texts.push_back((next() % 4 ? "" : "-") + whole + "." + fraction);
  }
  for (const std::string& text : texts) {
    const std::string record = R"({"start":)" + text + R"(,"end":)" + text + R"(,"speaker":2})";
    JsonReader r(record, false);
    // Starts as the opposite of the expected answer, so a stretch() that left the flag alone would
    // fail the check below.
    bool as_written = !json_number_is_written(text);
    const Stretch s = r.stretch(&as_written);
    EXPECT_EQ(as_written, json_number_is_written(text)) << text;
    // Compared for equality, not closeness: the quick path must land on the same double as strtod.
    // Since -0.0 equals 0.0, the sign of a zero is not checked here.
    EXPECT_EQ(s.start, std::strtod(text.c_str(), nullptr)) << text;
    EXPECT_EQ(s.end, s.start) << text;
  }
}

TEST(JsonString, EscapesControlsAndRejectsBadUtf8) {
  std::string out;
  ASSERT_TRUE(append_json_string(out, std::string("a\"b\\c\b\f\n\r\t\x01\x1f/\xc3\xa9", 15)));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f/\xc3\xa9\"");
  std::string bad;
  EXPECT_FALSE(append_json_string(bad, "\xff"));
  EXPECT_FALSE(append_json_string(bad, "\xed\xa0\x80"));  // an encoded surrogate
  // A refused text leaves nothing behind in the output.
  EXPECT_EQ(bad, "");
}

TEST(StrictJson, RejectsWhatTheLenientReadersMustNotAccept) {
  EXPECT_TRUE(parse_json_strict("{\"a\":1}"));
  // In order: nothing, only blanks, a byte order mark, a repeated key, text after the value, a
  // number beyond a double, a lone surrogate, and a form feed used as white space.
  for (const char* text : {"", "  ", "\xEF\xBB\xBF{}", "{\"a\":1,\"a\":2}", "{} x", "[1e400]",
                           "\"\\ud800\"", "{\"a\":\f1}"})
    EXPECT_FALSE(parse_json_strict(text)) << text;
  // Nesting is allowed to a depth of 128 and refused from 129.
  EXPECT_TRUE(parse_json_strict(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(parse_json_strict(std::string(129, '[') + std::string(129, ']')));
  // Unclosed, so it is refused in any case; the point is that the call returns at this depth
  // instead of using up the stack.
  EXPECT_FALSE(parse_json_strict(std::string(200000, '[')));
}

TEST(DataDir, FollowsXdgDataHome) {
  setenv("XDG_DATA_HOME", "/tmp/xdg-here", 1);
  EXPECT_EQ(data_dir(), std::filesystem::path("/tmp/xdg-here/org.vesmer.Vesmer"));
  // A relative XDG_DATA_HOME counts as unset, so the folder under HOME is used. The answers change
  // with the environment, so data_dir() may not keep its first result.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(data_dir(), std::filesystem::path("/home/someone/.local/share/org.vesmer.Vesmer"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(data_dir(), std::filesystem::path("/home/someone/.local/share/org.vesmer.Vesmer"));
}

TEST(Problems, BuildersFillKeyAndDetail) {
  EXPECT_EQ(no_such_model_problem().key, "problem.unexpected");
  EXPECT_EQ(no_such_model_problem().detail, "no such model");
  // Only the detail is replaced; the arguments stay.
  Problem p = with_detail(Problem{"download.cant_reach", {{"host", "h"}}, "old"}, "new");
  EXPECT_EQ(p.detail, "new");
  EXPECT_EQ(p.args.at("host"), "h");
}

TEST(Problems, OsErrorTextEndsWithTheNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(LossyUtf8, ReplacesEveryInvalidByte) {
  // The literals are split because "\xffb" would be read as one hex escape. The bad byte becomes
  // U+FFFD (ef bf bd), and the valid é after it is untouched.
  EXPECT_EQ(lossy_utf8("a\xff" "b\xc3\xa9"), "a\xef\xbf\xbd" "b\xc3\xa9");
}

// A replaced file keeps its permission bits, and its owner and group where
// the process may set them; a new file gets the usual mode.
TEST(AtomicWrite, ReplacedFileKeepsItsModeAndOwner) {
  TempDir dir;
  // umask can only be read by setting it, so the old value is put back at once.
  const mode_t mask = umask(022);
  umask(mask);
  struct Case {
    mode_t before;  // 0: no file yet
    mode_t after;
  };
  // 0444 shows that a read-only file can be replaced, and 02750 that the set-group-ID bit
  // survives. With a mask of 022 the new file's mode is 0644.
  const Case cases[] = {{0600, 0600}, {0640, 0640}, {0755, 0755}, {0444, 0444},
                        {02750, 02750}, {0, 0666 & ~mask}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    const auto path = dir.path() / "p.txt";
    // Removed so that each case starts afresh and no mode carries over from the one before.
    std::filesystem::remove(path);
    if (c.before) {
      ASSERT_TRUE(write_file_atomic(path, "old"));
      ASSERT_EQ(chmod(path.c_str(), c.before), 0);
    }
    ASSERT_TRUE(replace_file(path, "new"));
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 07777 keeps the set-ID and sticky bits along with the permissions and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(test::slurp(path), "new");
  }
  // The modes above have been checked by now; only the part on ownership is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  const auto path = dir.path() / "owned.txt";
  ASSERT_TRUE(write_file_atomic(path, "old"));
  // Two different numbers, neither of them root's, so a lost or swapped owner and group would
  // show.
  ASSERT_EQ(chown(path.c_str(), 4321, 8765), 0);
  ASSERT_TRUE(write_file_atomic(path, "new"));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
}

TEST(AtomicWrite, FullDiskKeepsTheOldFile) {
  test::SmallDisk disk(64 * 1024);
  VS_NEED_MOUNTED(disk);
  const auto path = disk.path() / "settings.json";
  ASSERT_TRUE(write_file_atomic(path, "old"));
  disk.fill();
  // 200 KiB is more than the whole 64 KiB disk, so this write cannot succeed.
  auto wrote = write_file_atomic(path, std::string(200 * 1024, 'n'));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), error_text(ENOSPC));
  EXPECT_EQ(test::slurp(path), "old");
  // The failed write must not leave a temporary file beside the old one.
  for (const auto& e : std::filesystem::directory_iterator(disk.path()))
    EXPECT_TRUE(e.path().filename() == "settings.json" || e.path().filename() == "filler")
        << e.path();
}

}  // namespace
}  // namespace vesmer
