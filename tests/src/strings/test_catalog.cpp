/*
 * Checks the compiled-in English text catalog against its source file, then the functions that
 * read from it. tr looks up a key and fills its placeholders, and the problem functions build on
 * such texts to produce a message with an optional detail. The exact texts are expected here, so
 * rewording one of these entries means updating its test too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "strings/problem.h"
#include "support/paths.h"
#include "support/regex.h"

namespace vesmer {
namespace {

TEST(Catalog, CompiledTextIsTheFileWithAllKeys) {
  // Binary mode stops the platform from translating CRLF, which would break the byte comparison.
  std::ifstream in(std::string(test::paths::source) + "/ui/locales/en.json", std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  ASSERT_EQ(file.str(), catalog_json());
  auto j = nlohmann::json::parse(catalog_json());
  EXPECT_EQ(j.size(), 343u);
  // CRLF line ends, two-space indent, no bare line feed.
  const std::string& text = file.str();
  EXPECT_EQ(text.substr(0, 5), "{\r\n  ");
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') { ASSERT_EQ(text[i - 1], '\r') << "at byte " << i; }
  std::set<std::string> plural;
  for (auto& [k, v] : j.items()) {
    if (v.is_object()) plural.insert(k);
    else ASSERT_TRUE(v.is_string()) << k;
  }
  // The exact set of keys whose value is an object; a new plural entry must be added here and to
  // the total above.
  EXPECT_EQ(plural, (std::set<std::string>{"setup.waiting", "count.files", "drop.files", "save.saved_files"}));
  // Placeholders are names of letters, digits and underscores in braces.
  std::regex brace(R"(\{[^}]*\})"), good(R"(\{[A-Za-z0-9_]+\})");
  for (auto& [k, v] : j.items()) {
    // Plural entries are checked through their "other" form only, so each must have one. The local
    // copy also keeps the text alive for the regex iterators.
    std::string t = v.is_string() ? v.get<std::string>() : v["other"].get<std::string>();
    for (std::sregex_iterator m(t.begin(), t.end(), brace), e; m != e; ++m)
      EXPECT_TRUE(std::regex_match(m->str(), good)) << k << ": " << m->str();
  }
}

// Arguments are applied one after another to the text so far. With file={host} and then host=h,
// "{file} from {host}" becomes "{host} from {host}", then "h from h". Unknown keys come back
// unchanged, and unfilled placeholders stay visible.
TEST(Catalog, TrFillsPlaceholdersInOrder) {
  struct Case {
    std::string key;
    std::vector<std::pair<std::string, std::string>> args;
    std::string want;
  } cases[] = {
      {"no.such.key", {}, "no.such.key"},
      {"count.files", {{"n", "1"}}, "1 files"},
      {"download.cant_reach", {}, "Can't reach {host}"},
      {"download.cant_reach", {{"host", "models.example"}}, "Can't reach models.example"},
      {"decode.unreadable", {{"host", "x"}}, "Can't read this file"},
      {"download.busy", {{"name", "{name}{name}"}}, "{name}{name} is downloading. Cancel it first."},
      // A value holding "{x}" is filled by a later argument, never an earlier one.
      {"download.from_html", {{"file", "{host}"}, {"host", "h"}}, "h from h"},
      {"download.from_html", {{"host", "h"}, {"file", "{host}"}}, "{host} from h"},
      {"Download.Busy", {}, "Download.Busy"},
  };
  for (const auto& c : cases) EXPECT_EQ(tr(c.key, c.args), c.want) << c.key;
}

TEST(Catalog, ProblemLines) {
  Problem p = make_problem("decode.not_found");
  EXPECT_EQ(problem_line(p), "File not found");
  p.detail = "first\nsecond\r";
  // A line feed in the detail becomes "; " to keep the message on one line, while a carriage
  // return is kept.
  EXPECT_EQ(problem_line(p), "File not found (first; second\r)");

  Problem host = make_problem("download.cant_reach");
  host.args["host"] = "a.example";
  EXPECT_EQ(problem_message(host), "Can't reach a.example");

  Problem none = decode_problem(no_audio());
  EXPECT_EQ(none.key, "decode.no_audio");
  EXPECT_TRUE(none.args.empty());
  EXPECT_EQ(none.detail, "");
  Problem failed = decode_problem(decode_failed("decode.unreadable", "bad file name"));
  EXPECT_EQ(problem_line(failed), "Can't read this file (bad file name)");
}

TEST(Catalog, ConcurrentFirstLookups) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  // Each thread writes only its own preallocated element, and i is captured by value because the
  // loop goes on changing it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = tr("decode.no_audio"); });
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g, "No audio track");
}

}  // namespace
}  // namespace vesmer
