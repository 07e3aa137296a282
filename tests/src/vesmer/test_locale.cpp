// Every number read or written the same under a locale whose decimal sign is no '.', and names
// compared alike under one whose tolower leaves 'I' as it is, as the desktop program runs under
// the user's locale (GTK sets it).
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "bin/vesmer-cli/bench.h"
#include "download/proxy.h"
#include "model/settings.h"
#include "platform/platform.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "vesmer/c_numbers.h"
#include "vesmer/json_reader.h"
#include "vesmer/json_text.h"

namespace fs = std::filesystem;
using namespace vesmer;

namespace {

// A number read as the page's commands and the stored transcripts are, or the fault's text.
std::string read_number(const std::string& text) {
  // A fault becomes text too, so the table can expect an error just as it expects a number. The
  // value goes back through json_number, which tells "-0.0" from "0.0"; a read that stopped at the
  // '.' of "1.5" would show as "1.0".
  try {
    JsonReader r(text, false);
    const double v = r.f64();
    r.end();
    return json_number(v);
  } catch (const JsonReader::Fault& f) {
    return f.text;
  }
}

std::string settings_read(const std::string& text) {
  test::TempDir tmp;
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // read_settings looks for it.
  std::ofstream(tmp.path() / "settings.json") << text;
  const Settings s = read_settings(tmp.path());
  std::string out = json_number(s.prefs.speed);
  // Without a window in the settings only the speed is given.
  if (s.window) out += " " + json_number(s.window->first) + "x" + json_number(s.window->second);
  return out;
}

std::string settings_written() {
  Settings s;
  s.prefs.speed = 1.25;
  // Every number has a fraction, so a comma written for the point, or a read that stops at it,
  // changes the result.
  s.window = std::pair(700.5, 600.25);
  test::TempDir tmp;
  if (!write_settings(tmp.path(), s)) return "not written";
  return settings_read(test::slurp(tmp.path() / "settings.json"));
}

std::string engine_text(double v) {
  char buf[64];
  vs_format(buf, sizeof buf, "[%g, %.2f]", v, v);
  return buf;
}

// Whether a download of `url` goes through the proxy, with `no_proxy` as NO_PROXY.
std::string proxied(const char* url, const char* no_proxy) {
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("NO_PROXY", no_proxy, 1);
  auto proxy = proxy_for_url(url);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
  // Two tests: the result itself may be a failure, given as its text, and a successful one may
  // still hold no proxy, which means a direct download.
  if (!proxy) return proxy.error();
  return *proxy ? "proxied" : "direct";
}

struct Case {
  const char* what;
  std::function<std::string()> got;
  std::string want;
};

// The table is built before any test sets a locale, so it holds functions, not results; each does
// its work when called in the test body.
const Case kCases[] = {
    {"a fraction read", [] { return read_number("1.5"); }, "1.5"},
    {"beyond a double's range", [] { return read_number("1.5e400"); }, "number out of range"},
    {"below a double's least", [] { return read_number("7.5e-330"); }, "0.0"},
    {"below it, negative", [] { return read_number("-7.5e-330"); }, "-0.0"},
    {"a subnormal", [] { return read_number("2.5e-320"); }, "2.5e-320"},
    {"settings read", [] { return settings_read(R"({"prefs":{"speed":1.25},"window":[700.5,600.25]})"); },
     "1.25 700.5x600.25"},
    {"settings written and read back", settings_written, "1.25 700.5x600.25"},
    {"a number written", [] { return json_number(0.1); }, "0.1"},
    {"the engine's message", [] { return engine_text(0.25); }, "[0.25, 0.25]"},
    {"printf's text", [] { return c_format("%.3f %g %.0f", 2.5, 1e-5, 99.5); }, "2.500 1e-05 100"},
    {"a bench row",
     [] {
       // The row follows from these numbers: 90 s of audio is shown as 1:30, and 90 / 1.5 gives
       // 60.0x.
       score::Score s;
       s.wer = 12.5;
       s.char_edits = 3;
       return cli::bench_row({"a.wav", 90.0, 1.5, "", s});
     },
     "     1:30       1.50 s     60.0x  a.wav  WER 12.500%, 3 character edits\n"},
    {"a host in NO_PROXY", [] { return proxied("https://mirror.internal/m.vsf", "MIRROR.INTERNAL"); }, "direct"},
    {"a host in capitals", [] { return proxied("https://MIRROR.INTERNAL/m.vsf", ".internal"); }, "direct"},
};

class UsersLocale : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ::setenv("LOCPATH", test::paths::locales, 1);
    // LOCPATH has to be set before this call, as the C library looks there for the locale. Failing
    // here keeps the cases from passing in the "C" locale by mistake.
    ASSERT_NE(std::setlocale(LC_ALL, GetParam()), nullptr) << GetParam() << " under " << test::paths::locales;
    // A locale that writes '.' would prove nothing about the numbers.
    ASSERT_STRNE(std::localeconv()->decimal_point, ".");
  }
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_P(UsersLocale, AsInTheCLocale) {
  // EXPECT goes on after a failure, so one run names each case that breaks under this locale.
  for (const Case& c : kCases) EXPECT_EQ(c.got(), c.want) << c.what << " under " << GetParam();
}

// The names are cut to "de_DE" and so on, because GoogleTest allows only letters, digits and
// underscores in them.
INSTANTIATE_TEST_SUITE_P(Named, UsersLocale, ::testing::Values("de_DE.UTF-8", "ps_AF.UTF-8", "tr_TR.UTF-8"),
                         [](const auto& info) { return std::string(info.param).substr(0, 5); });

}  // namespace
