// The shell's parts that need no display.
#include <cairo.h>
#include <fcntl.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "shell/assets.h"
#include "shell/audio_server.h"
#include "shell/context_menu.h"
#include "shell/drop.h"
#include "shell/fake_shell.h"
#include "shell/icon.h"
#include "shell/owned_threads.h"
#include "shell/page_message.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "shell/window_fit.h"
#include "support/paths.h"
#include "support/regex.h"
#include "support/sanitized.h"

extern const vesmer::shell::AssetTable vs_probe_assets;

namespace fs = std::filesystem;
using namespace vesmer::shell;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vs-shell-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// "'sha256-…'" of a script's text with its line ends made LF.
std::string script_hash(std::string text) {
  text = std::regex_replace(text, std::regex("\r\n?"), "\n");
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int len = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), len) + "'";
}

}  // namespace

TEST(FitWindowSize, SavedOrDefaultSizeFittedToTheWorkArea) {
  struct Case {
    const char* what;
    std::optional<LogicalSize> saved;
    std::optional<Monitor> monitor;
    PhysicalSize frame;  // outer minus inner
    double width, height;
  };
  const Case cases[] = {
      {"first start on a large screen", std::nullopt, Monitor{{1920, 1040}, 1}, {0, 0}, 680, 800},
      {"first start on a low screen", std::nullopt, Monitor{{1920, 728}, 1}, {0, 0}, 680, 655},
      {"saved size higher than the screen", LogicalSize{1000, 1000}, Monitor{{1366, 728}, 1}, {0, 0}, 1000, 728},
      {"saved size below the least", LogicalSize{300, 200}, Monitor{{400, 300}, 1}, {0, 0}, 480, 480},
      {"halves round away from zero", LogicalSize{700.4, 650.5}, Monitor{{4000, 3000}, 1}, {0, 0}, 700, 651},
      {"scale 1.5 with a frame", LogicalSize{1800, 1000}, Monitor{{2560, 1400}, 1.5}, {24, 36}, 1691, 909},
      {"no monitor: the default", std::nullopt, std::nullopt, {0, 0}, 680, 800},
      {"no monitor: the saved size as it is", LogicalSize{2000, 1500}, std::nullopt, {0, 0}, 2000, 1500},
      {"a side that is not a number", LogicalSize{NAN, 600}, Monitor{{1920, 1040}, 1}, {0, 0}, 1920, 600},
  };
  for (const Case& c : cases) {
    std::optional<PhysicalSize> inner = PhysicalSize{1000, 800};
    std::optional<PhysicalSize> outer = PhysicalSize{1000 + c.frame.width, 800 + c.frame.height};
    LogicalSize got = fit_window_size(c.saved, c.monitor, outer, inner);
    EXPECT_EQ(got.width, c.width) << c.what;
    EXPECT_EQ(got.height, c.height) << c.what;
  }
}

TEST(Reply, AnswersExactlyOnce) {
  auto answer = std::make_shared<FakeShell::Answer>();
  int calls = 0;
  {
    Reply reply("echo", [&](bool ok, std::string text) {
      ++calls;
      answer->ok = ok;
      answer->value = Json::parse(text);
    });
    Reply copy = reply;
    copy.resolve(Json{{"a", 1}});
    reply.reject("late");
    EXPECT_TRUE(reply.answered());
  }
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, (Json{{"a", 1}}));
}

TEST(Reply, DroppedOrUnwritableRepliesReject) {
  auto dropped = std::make_shared<FakeShell::Answer>();
  { Request r = FakeShell::request("transcribe", "{}", dropped); }
  EXPECT_TRUE(dropped->answered);
  EXPECT_FALSE(dropped->ok);
  EXPECT_EQ(dropped->value, "command transcribe ended without a reply");

  auto bad = std::make_shared<FakeShell::Answer>();
  FakeShell::request("reveal", "{}", bad).reply.resolve(std::string("a\xff"));
  EXPECT_FALSE(bad->ok);
  ASSERT_TRUE(bad->value.is_string());
  EXPECT_NE(bad->value.get<std::string>().find("UTF-8"), std::string::npos);
}

// Pieces sent ahead reach the page's side before the answer and only then: the rest completes
// them; any other answer, a copy let go unanswered too, drops them first. A sink that takes no
// pieces gets the whole text with the rest. Pieces after the answer go nowhere.
TEST(Reply, PiecesAheadAreCompletedByTheRestOrDropped) {
  enum class End { rest, whole, reject, unanswered };
  struct Case {
    const char* name;
    End end;
    std::vector<std::string> seen;  // in order: "piece ...", "drop", "ok ..." or "no ..."
  };
  const Case cases[] = {
      {"the rest", End::rest, {"piece [1,", "piece 2,", "ok 3]"}},
      {"another value whole", End::whole, {"piece [1,", "piece 2,", "drop", "ok \"x\""}},
      {"a refusal", End::reject, {"piece [1,", "piece 2,", "drop", "no \"gone\""}},
      {"no answer", End::unanswered, {"piece [1,", "piece 2,", "drop", "no \"command c ended without a reply\""}},
  };
  for (const Case& c : cases) {
    for (bool takes_pieces : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (takes_pieces ? "" : ", a sink without pieces"));
      std::vector<std::string> seen;
      AheadSink ahead;
      if (takes_pieces) ahead = [&](std::optional<std::string> piece) { seen.push_back(piece ? "piece " + *piece : "drop"); };
      {
        Reply reply("c", [&](bool ok, std::string text) { seen.push_back((ok ? "ok " : "no ") + text); }, ahead);
        reply.send_ahead("[1,");
        reply.send_ahead("2,");
        if (c.end == End::rest) reply.resolve_rest("3]");
        if (c.end == End::whole) reply.resolve("x");
        if (c.end == End::reject) reply.reject("gone");
        if (c.end != End::unanswered) reply.send_ahead("late");
      }
      if (takes_pieces) {
        EXPECT_EQ(seen, c.seen);
      } else {
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], c.end == End::rest ? "ok [1,2,3]" : c.seen.back());
      }
    }
  }
}

TEST(Reply, ProblemRecordsCarryTheirKeysInOrder) {
  vesmer::Problem p{"save.failed", {{"name", "a.txt"}, {"b", "2"}}, "disk full"};
  EXPECT_EQ(problem_json(p).dump(), R"({"args":{"b":"2","name":"a.txt"},"detail":"disk full","key":"save.failed"})");
  EXPECT_EQ(problem_json(vesmer::make_problem("cli.on_path")).dump(), R"({"args":{},"detail":"","key":"cli.on_path"})");
  EXPECT_EQ(strings_script(R"({"a":"b"})"), R"(window.VS_STRINGS = {"a":"b"};)");
}

// The page's messages as every shell reads them: a command's arguments stay the text the page
// sent, and a lone surrogate anywhere makes the message unreadable, its id and name still read.
TEST(PageMessages, ArgumentsStayTextAndLoneSurrogatesAreUnreadable) {
  using Kind = PageMessage::Kind;
  struct Case {
    const char* text;
    Kind kind;
    const char* name;
    const char* args;
    bool unreadable;
  };
  const Case cases[] = {
      {"{\"cmd\":\"stop\",\"id\":1}\n{\"id\":3}", Kind::command, "stop", "{\"id\":3}", false},
      {"{\"cmd\":\"status\",\"id\":2}", Kind::command, "status", "{}", false},
      {"{\"cmd\":\"x\",\"id\":3}\n{\"a\":\n1}\n", Kind::command, "x", "{\"a\":\n1}\n", false},
      {"{\"cmd\":\"x\",\"id\":4}\n{\"a\":", Kind::command, "x", "{\"a\":", false},
      {"{\"op\":\"window.close\",\"id\":5}", Kind::op, "window.close", "{}", false},
      {"{\"id\":6}", Kind::other, "(none)", "{}", false},
      {"{\"cmd\":7,\"id\":7}", Kind::other, "(none)", "{}", false},
      {R"({"cmd":"x","id":8})" "\n" R"({"a":"\\ud800","b":"\ud83d\ude00","c":"\u00fc\\"})", Kind::command, "x",
       R"({"a":"\\ud800","b":"\ud83d\ude00","c":"\u00fc\\"})", false},
      {R"({"cmd":"set_speakers","id":9})" "\n" R"({"names":["Ann\udc00"]})", Kind::command, "set_speakers", "{}",
       true},
      {R"({"cmd":"x","id":10})" "\n" R"({"a":"\ud800\ud800"})", Kind::command, "x", "{}", true},
      {R"({"cmd":"x","id":11})" "\n" R"({"a":"\ud83d"})", Kind::command, "x", "{}", true},
      {R"({"cmd":"a\ud800","id":12})" "\n{}", Kind::command, "a\xef\xbf\xbd", "{}", true},
  };
  for (const Case& c : cases) {
    auto m = read_page_message(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->kind, c.kind) << c.text;
    EXPECT_EQ(m->name, c.name) << c.text;
    EXPECT_EQ(m->args, c.args) << c.text;
    EXPECT_EQ(m->unreadable,
              c.unreadable ? "it holds text that is not Unicode (a lone UTF-16 surrogate)" : "") << c.text;
  }
  EXPECT_EQ(read_page_message("{\"cmd\":\"x\",\"id\":12}\n{}")->id, 12);
  for (const char* text : {"", "null", "{\"cmd\":\"x\"}\n{}", "{\"cmd\":\"x\",\"id\":1.5}", "[1]", "{\"id\":1",
                           "\n{\"id\":1,\"cmd\":\"x\"}"}) {
    EXPECT_FALSE(read_page_message(text)) << text;
  }
}

// A large request comes as pieces of its arguments' text and then itself with the last: joined,
// it reads as one message, and an escape cut between two pieces is still found.
TEST(PageMessages, PiecesOfARequestJoinBeforeItIsRead) {
  const std::string first = R"({"id":4,"more":true})" "\n" R"({"a":"x\ud8)";
  auto piece = read_request_piece(first);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->id, 4);
  EXPECT_EQ(piece->text, R"({"a":"x\ud8)");
  const std::string last = R"({"cmd":"set_speakers","id":4})" "\n" R"(00"})";
  EXPECT_FALSE(read_request_piece(last));
  EXPECT_EQ(request_id(last), 4);
  auto m = read_page_message(last, std::string(piece->text));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "set_speakers");
  EXPECT_EQ(m->unreadable, "it holds text that is not Unicode (a lone UTF-16 surrogate)");
  m = read_page_message(R"({"cmd":"x","id":4})" "\n" R"(1"})", R"({"a":")");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->args, R"({"a":"1"})");
  // "more" in a request's arguments makes no piece of it.
  EXPECT_FALSE(read_request_piece(R"({"cmd":"x","id":5})" "\n" R"({"more":true})"));
  EXPECT_FALSE(request_id(R"({"cmd":"x","id":5})"));
}

// The job's controls are read as they come, on the main loop; every other message waits its turn.
TEST(PageMessages, OnlyTheJobsControlsAreReadAtOnce) {
  for (const char* name : {"stop", "quiet", "job_seen"}) {
    auto m = read_job_control(std::string(R"({"cmd":")") + name + R"(","id":3})" "\n" R"({"id":7})");
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(m->name, name);
    EXPECT_EQ(m->id, 3);
    EXPECT_EQ(m->args, R"({"id":7})");
  }
  for (const std::string& text : {std::string(R"({"cmd":"status","id":1})" "\n{}"), std::string(R"({"cmd":"Stop","id":1})"),
                                 std::string(R"({"op":"stop","id":1})"), std::string(R"({"id":1,"more":true})" "\n{}"),
                                 std::string(R"({"cmd":"stop","id":1})" "\n" R"({"id":"\udc00"})"),
                                 std::string(R"({"cmd":"stop","id":1})" "\n{\"id\":1" + std::string(300, ' ') + "}")})
    EXPECT_FALSE(read_job_control(text)) << text;
}

TEST(Assets, ServedBytesEqualTheSourceFiles) {
  for (const char* name : {"index.html", "probe.js"}) {
    auto got = find_asset(vs_probe_assets, std::string("/") + name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, read_file(fs::path(vesmer::test::paths::source) / "tests/shell/page" / name)) << name;
  }
  EXPECT_FALSE(find_asset(vs_probe_assets, "/missing.js"));
  EXPECT_FALSE(find_asset(vs_probe_assets, "probe.js"));
  EXPECT_EQ(mime_type("/app.js"), "text/javascript");
  EXPECT_EQ(mime_type("/fonts/Archivo-400.woff2"), "font/woff2");
  EXPECT_EQ(mime_type("/noext"), "application/octet-stream");
}

TEST(Assets, PolicyAdmitsTheScriptsByHash) {
  std::string js = script_hash(read_file(fs::path(vesmer::test::paths::source) / "tests/shell/page/probe.js"));
  std::string inline_script = script_hash("window.inlineRan = true;");
  std::string rest =
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
      "media-src 'self' http://127.0.0.1:*; connect-src 'none'";
  EXPECT_EQ(content_security_policy(vs_probe_assets, "/index.html"),
            "default-src 'self'; script-src 'self' " + js + " " + inline_script + rest);
  EXPECT_EQ(content_security_policy(vs_probe_assets, "/probe.js"), "default-src 'self'; script-src 'self' " + js + rest);
}

TEST(Assets, GeneratorHashesCrLfScriptsAsTheirLfForm) {
  TempDir tmp;
  for (const char* d : {"lf", "crlf"}) fs::create_directories(tmp.path / d);
  std::ofstream(tmp.path / "lf/app.js", std::ios::binary) << "let a = 1;\nlet b = 2;\n";
  std::ofstream(tmp.path / "crlf/app.js", std::ios::binary) << "let a = 1;\r\nlet b = 2;\r";
  std::string hashes[2];
  int i = 0;
  for (const char* d : {"lf", "crlf"}) {
    fs::path out = tmp.path / (std::string(d) + ".cpp");
    std::string cmd = "/usr/bin/python3 " + std::string(vesmer::test::paths::source) +
                      "/src/main/shell/gen_assets.py table " + out.string() +
                      " t " + (tmp.path / d).string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::smatch m;
    std::string text = read_file(out);
    ASSERT_TRUE(std::regex_search(text, m, std::regex("'sha256-[A-Za-z0-9+/=]{44}'")));
    hashes[i++] = m.str();
  }
  EXPECT_EQ(hashes[0], hashes[1]);
  EXPECT_EQ(hashes[0], script_hash("let a = 1;\nlet b = 2;\n"));
}

TEST(AudioServer, ServesOnlyFilesDirectlyInTheAudioFolder) {
  TempDir tmp;
  fs::path audio = tmp.path / "cache/audio";
  fs::create_directories(audio / "sub");
  for (fs::path p : {audio / "1.wav", audio / "sub/2.wav", tmp.path / "outside.wav", audio / "a b%.wav"}) {
    std::ofstream(p) << "RIFF";
  }
  fs::create_symlink(tmp.path / "outside.wav", audio / "link.wav");
  fs::create_symlink(audio / "1.wav", tmp.path / "in-link.wav");
  const std::string token = "0123abcd";
  auto url = [&](const std::string& path) {
    std::string enc;
    for (unsigned char ch : path) {
      if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_') {
        enc += static_cast<char>(ch);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", ch);
        enc += buf;
      }
    }
    return "/" + token + "/" + enc;
  };
  std::string a = audio.string();
  struct Case {
    std::string request;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {url(a + "/1.wav"), a + "/1.wav"},
      {url(a + "/a b%.wav"), a + "/a b%.wav"},
      {url(tmp.path.string() + "/in-link.wav"), a + "/1.wav"},  // a link from outside to a cached file
      {"/" + token + "/" + a + "/1.wav", a + "/1.wav"},         // slashes need no encoding
      {"/wrong/" + url(a + "/1.wav").substr(token.size() + 2), std::nullopt},
      {url(a + "/1.wav").substr(token.size() + 1), std::nullopt},  // no token
      {url(tmp.path.string() + "/outside.wav"), std::nullopt},
      {url(a + "/../../outside.wav"), std::nullopt},
      {url(a + "/link.wav"), std::nullopt},  // a link out of the folder
      {url(a + "/sub/2.wav"), std::nullopt},
      {url(a), std::nullopt},
      {url(a + "/sub"), std::nullopt},
      {url(a + "/missing.wav"), std::nullopt},
      {url("1.wav"), std::nullopt},
      {"/" + token + "/" + "%00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(audio_file_for(c.request, token, a), c.file) << c.request;
  EXPECT_EQ(audio_file_for(url(a + "/1.wav"), "", a), std::nullopt);
}

TEST(AudioServer, RangeHeadersGiveOneRangeTheWholeFileOrNothing) {
  struct Case {
    std::string header;
    std::uint64_t size;
    int status;
    std::uint64_t start, length;
  };
  const Case cases[] = {
      {"", 1000, 200, 0, 1000},
      {"bytes=0-99", 1000, 206, 0, 100},
      {"bytes=10-10", 1000, 206, 10, 1},
      {"bytes=990-", 1000, 206, 990, 10},
      {"bytes=995-5000", 1000, 206, 995, 5},  // an end past the file's is its end
      {"bytes=-5", 1000, 206, 995, 5},
      {"bytes=-5000", 1000, 206, 0, 1000},
      {" bytes = 5 - 9 ", 1000, 206, 5, 5},
      {"bytes=14175232-", 345600044, 206, 14175232, 345600044 - 14175232},
      {"bytes=6000000000-", 8000000000, 206, 6000000000, 2000000000},  // past 4 GB
      {"bytes=1000-", 1000, 416, 0, 0},
      {"bytes=1000-2000", 1000, 416, 0, 0},
      {"bytes=-0", 1000, 416, 0, 0},
      {"bytes=0-", 0, 416, 0, 0},
      {"bytes=-5", 0, 416, 0, 0},
      // Not understood, or several ranges: the whole file, as a server that ignores Range.
      {"bytes=0-9,20-29", 1000, 200, 0, 1000},
      {"bytes=9-0", 1000, 200, 0, 1000},
      {"bytes=-", 1000, 200, 0, 1000},
      {"bytes=5", 1000, 200, 0, 1000},
      {"bytes=a-9", 1000, 200, 0, 1000},
      {"bytes=+5-9", 1000, 200, 0, 1000},
      {"bytes=0-99999999999999999999", 1000, 200, 0, 1000},
      {"items=0-9", 1000, 200, 0, 1000},
      {"bytes 0-9", 1000, 200, 0, 1000},
  };
  for (const Case& c : cases) {
    ByteRange r = byte_range(c.header, c.size);
    EXPECT_EQ((std::tuple{r.status, r.start, r.length}), (std::tuple{c.status, c.start, c.length})) << c.header;
  }
}

namespace {

// The audio server on a main loop of its own thread, as it runs on the window's.
struct AudioServerThread {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::string url;
  std::thread thread;

  explicit AudioServerThread(const std::string& dir) {
    std::promise<std::string> started;
    thread = std::thread([&, dir] {
      g_main_context_push_thread_default(context);
      {
        AudioServer server;
        auto ok = server.start(dir);
        started.set_value(ok ? server.base_url() : "");
        g_main_loop_run(loop);
      }
      g_main_context_pop_thread_default(context);
    });
    url = started.get_future().get();
  }
  ~AudioServerThread() {
    g_main_loop_quit(loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

struct Answer {
  unsigned status = 0;
  std::string length, content_range, body;
};

// A request for the file, its body read up to at_most bytes before the connection is dropped.
Answer fetch(SoupSession* session, const std::string& url, const char* method, const std::string& range,
             size_t at_most = SIZE_MAX) {
  g_autoptr(SoupMessage) msg = soup_message_new(method, url.c_str());
  if (!range.empty()) soup_message_headers_append(soup_message_get_request_headers(msg), "Range", range.c_str());
  g_autoptr(GError) error = nullptr;
  g_autoptr(GInputStream) in = soup_session_send(session, msg, nullptr, &error);
  Answer a;
  if (!in) {
    ADD_FAILURE() << url << " " << range << ": " << (error ? error->message : "no answer");
    return a;
  }
  a.status = soup_message_get_status(msg);
  SoupMessageHeaders* headers = soup_message_get_response_headers(msg);
  auto header = [&](const char* name) {
    const char* v = soup_message_headers_get_one(headers, name);
    return std::string(v ? v : "");
  };
  a.length = header("Content-Length");
  a.content_range = header("Content-Range");
  char buf[65536];
  while (a.body.size() < at_most) {
    gssize n = g_input_stream_read(in, buf, std::min(sizeof buf, at_most - a.body.size()), nullptr, &error);
    if (n <= 0) break;
    a.body.append(buf, static_cast<size_t>(n));
  }
  g_input_stream_close(in, nullptr, nullptr);
  return a;
}

std::uint64_t vm_data_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmData:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

}  // namespace

// The player reads a long recording as a run of ranges, each from where the last one was left:
// each is answered with its own bytes, read as they are sent, never with a whole file's copy
// (which for a 3-hour WAV held the window for a third of a second per range).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VS_THREAD_SANITIZER 1
#endif
#endif

TEST(AudioServer, AnswersRangesFromTheFileWithoutHoldingIt) {
#if defined(__SANITIZE_THREAD__) || defined(VS_THREAD_SANITIZER)
  // GIO reads the file on its thread pool, which takes work through futexes of GLib's own that
  // ThreadSanitizer cannot see: each piece read there is reported as a race.
  GTEST_SKIP() << "GIO's thread pool is not visible to ThreadSanitizer";
#endif
  TempDir tmp;
  fs::path audio = tmp.path / "audio";
  fs::create_directories(audio);
  std::string small;
  for (int i = 0; i < 1000; ++i) small += static_cast<char>('A' + i % 26);
  std::ofstream(audio / "short.wav", std::ios::binary) << small;
  std::ofstream(audio / "empty.wav", std::ios::binary);
  // Larger than the memory this process may take, below a WAV's 4 GB: a copy cannot be made.
  const std::uint64_t big_size = 3ull << 30, marked = (2ull << 30) + 3;
  {
    int fd = ::open((audio / "long.wav").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(big_size)), 0);
    ASSERT_EQ(::pwrite(fd, "marker", 6, static_cast<off_t>(marked)), 6);
    ::close(fd);
  }
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &before), 0);
  rlimit bound = before;
  bound.rlim_cur = std::min<rlim_t>(before.rlim_max, vm_data_bytes() + (1ull << 30));
  // Under AddressSanitizer the process has terabytes mapped for its shadow memory: no bound can
  // be set below the file, and the answers alone are checked.
  const bool bounded = bound.rlim_cur < big_size;
  if (bounded) {
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &bound), 0);
  }

  {
    AudioServerThread server(audio.string());
    ASSERT_FALSE(server.url.empty());
    g_autoptr(SoupSession) session = soup_session_new();
    auto url = [&](const char* name) { return server.url + (audio / name).string(); };

    struct Case {
      const char* file;
      const char* method;
      std::string range;
      unsigned status;
      std::string length, content_range, body;
    };
    const Case cases[] = {
        {"short.wav", "GET", "", 200, "1000", "", small},
        {"short.wav", "GET", "bytes=10-19", 206, "10", "bytes 10-19/1000", small.substr(10, 10)},
        {"short.wav", "GET", "bytes=-5", 206, "5", "bytes 995-999/1000", small.substr(995)},
        {"short.wav", "GET", "bytes=1000-", 416, "0", "bytes */1000", ""},
        {"short.wav", "GET", "bytes=0-1,5-6", 200, "1000", "", small},
        {"short.wav", "HEAD", "bytes=10-19", 200, "1000", "", ""},
        {"empty.wav", "GET", "", 200, "0", "", ""},
        {"long.wav", "GET", "bytes=" + std::to_string(marked) + "-" + std::to_string(marked + 5), 206, "6",
         "bytes 2147483651-2147483656/3221225472", "marker"},
        {"long.wav", "HEAD", "", 200, "3221225472", "", ""},
    };
    for (const Case& c : cases) {
      Answer a = fetch(session, url(c.file), c.method, c.range);
      SCOPED_TRACE(std::string(c.method) + " " + c.file + " " + c.range);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.length, c.length);
      EXPECT_EQ(a.content_range, c.content_range);
      EXPECT_EQ(a.body, c.body);
    }
    // A range to the end, of which the player takes a little and then goes: what it read is
    // the file's, and the server goes on answering.
    for (int i = 0; i < 3; ++i) {
      std::uint64_t from = marked - 1000 + i;
      Answer a = fetch(session, url("long.wav"), "GET", "bytes=" + std::to_string(from) + "-", 1 << 20);
      EXPECT_EQ(a.status, 206u);
      EXPECT_EQ(a.length, std::to_string(big_size - from));
      ASSERT_EQ(a.body.size(), 1u << 20);
      EXPECT_EQ(a.body.substr(1000 - i, 6), "marker");
      EXPECT_EQ(a.body.find_first_not_of('\0', 1006 - i), std::string::npos);
    }
    EXPECT_EQ(fetch(session, url("short.wav"), "GET", "bytes=3-4").body, "DE");
  }
  if (bounded) {
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &before), 0);
  }
}

TEST(Drop, UriListsBecomeLocalPaths) {
  EXPECT_EQ(paths_from_uris({"file:///tmp/a%20b.wav", "https://example.com/x.mp3", "file:///home/u/%C3%BC.mp4",
                             "not a uri", "file:///tmp/%FF.wav"}),
            (std::vector<std::string>{"/tmp/a b.wav", "/home/u/\xc3\xbc.mp4", "/tmp/\xef\xbf\xbd.wav"}));
}

TEST(Runtime, BlockingJobsNeitherWaitForEachOtherNorStarveCommands) {
  // Two jobs that each wait for the other finish only if they run side by side; a command
  // spawned while they block still runs.
  std::promise<void> a, b, command;
  auto fa = a.get_future().share();
  auto fb = b.get_future().share();
  std::promise<bool> both;
  spawn_blocking([&, fb] {
    a.set_value();
    fb.wait();
  });
  spawn_blocking([&, fa] {
    b.set_value();
    bool ok = fa.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    both.set_value(ok);
  });
  spawn([&] { command.set_value(); });
  EXPECT_EQ(command.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto done = both.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// Every thread is joined: one that has ended by the next start, the others by
// the owner's end, including one that an owned thread starts while that end
// waits for it.
TEST(OwnedThreads, EndedThreadsGoAtTheNextStartAndTheRestAtTheEnd) {
  std::atomic<int> ran{0};
  std::promise<void> let_go, left;
  auto released = let_go.get_future().share();
  // A thread's own objects go as it leaves, once its owner has marked it ended.
  struct Leaving {
    std::promise<void>* said;
    ~Leaving() { said->set_value(); }
  };
  {
    OwnedThreads threads;
    // Let go however the scope ends, so that the owner's end never waits forever.
    struct Release {
      std::promise<void>& let_go;
      ~Release() { let_go.set_value(); }
    } release{let_go};
    ASSERT_TRUE(threads.start([&, released] {
      released.wait();
      // Started while the owner's end waits for this thread.
      EXPECT_TRUE(threads.start([&] { ran++; }));
      ran++;
    }));
    ASSERT_TRUE(threads.start([&] {
      thread_local Leaving leaving{&left};
      ran++;
    }));
    left.get_future().wait();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(threads.count(), 2u) << "the ended thread is joined only by the next start";
    // The next start joins the ended one; the waiting one stays.
    std::promise<void> third;
    ASSERT_TRUE(threads.start([&] { third.set_value(); }));
    third.get_future().wait();
    EXPECT_EQ(threads.count(), 2u) << "the waiting thread and the third: the ended one was joined";
  }
  EXPECT_EQ(ran.load(), 3);
}

TEST(Runtime, PoolsGrowToTheirLimitAndFinishEveryTask) {
  std::atomic<int> ran{0};
  {
    TaskPool pool("test", 3);
    for (int i = 0; i < 50; ++i) pool.submit([&] { ran++; });
    EXPECT_LE(pool.threads(), 3u);
  }
  EXPECT_EQ(ran.load(), 50);
}

// Without a thread to be had, submitting throws nothing at the caller (the GTK
// thread, for a command), and a task that no thread will ever take is dropped,
// so the request it holds is answered.
TEST(Runtime, NoThreadToBeHad) {
#ifdef VS_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory takes the address space";
#else
  EXPECT_EXIT(
      {
        TaskPool pool("test", 3);
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watch = held;
        bool ran = false;
        // Room for what is mapped now and a little more, never for a thread's
        // stack, which is made larger than any stack kept from earlier threads.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 << 20);
        if (pthread_setattr_default_np(&attr) != 0) _exit(3);
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        if (pages <= 0) _exit(3);
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (1 << 20);
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
        try {
          pool.submit([held = std::move(held), &ran] { ran = true; });
        } catch (...) {
          _exit(2);
        }
        _exit(!ran && watch.expired() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

TEST(KeepAwake, CountedAcrossHolders) {
  AwakeCounter c;
  EXPECT_FALSE(c.end());  // an end without a begin changes nothing
  EXPECT_TRUE(c.begin());
  EXPECT_FALSE(c.begin());
  EXPECT_FALSE(c.end());
  EXPECT_EQ(c.holders(), 1);
  EXPECT_TRUE(c.end());
  EXPECT_EQ(c.holders(), 0);

  FakeShell shell("/tmp");
  {
    KeepAwake job1(shell);
    {
      KeepAwake job2(shell);
    }
    EXPECT_TRUE(shell.kept_awake());
  }
  EXPECT_FALSE(shell.kept_awake());
}

TEST(Icon, DrawsTheBarsAndTheSquareOnThePlume) {
  cairo_surface_t* s = draw_app_icon(256);
  const unsigned char* px = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  auto argb = [&](int x, int y) {
    uint32_t v;
    std::memcpy(&v, px + y * stride + x * 4, 4);
    return v;
  };
  EXPECT_EQ(argb(0, 0) >> 24, 0u);             // the rounded corner is clear
  EXPECT_EQ(argb(30, 128), 0xff6cc4f5u);       // plume
  EXPECT_EQ(argb(68, 128), 0xff101b33u);       // first bar, ink
  EXPECT_EQ(argb(68, 128 - 40), 0xff6cc4f5u);  // above the 60-unit first bar
  EXPECT_EQ(argb(128, 128 - 70), 0xff101b33u); // inside the 150-unit third bar
  EXPECT_EQ(argb(188, 128), 0xffc85a1eu);      // the beak's square
  cairo_surface_destroy(s);
}

TEST(FakeShell, RecordsWhatTheBackEndDoes) {
  FakeShell shell("/tmp/vs-root");
  EXPECT_EQ(shell.audio_dir(), "/tmp/vs-root/cache/audio");
  EXPECT_FALSE(shell.monitor());
  ASSERT_TRUE(shell.create_main_window(WindowEntry{}, {"window.x = 1;"}));
  EXPECT_FALSE(shell.create_main_window(WindowEntry{}, {}));
  shell.set_inner_size(fit_window_size(std::nullopt, shell.monitor(), shell.outer_size(), shell.inner_size()));
  shell.show();
  shell.emit("open", Json::array({"/a.wav"}));
  shell.answer_next_dialog(DialogResult{false, {"/b.wav"}, {}});
  EXPECT_EQ(shell.show_dialog(DialogSpec{}).paths, std::vector<std::string>{"/b.wav"});
  EXPECT_TRUE(shell.show_dialog(DialogSpec{}).cancelled);
  EXPECT_TRUE(shell.reveal_in_folder("/a.wav"));
  EXPECT_EQ(shell.window_calls(), (std::vector<std::string>{"create", "size 680x800", "show", "reveal /a.wav"}));
  EXPECT_EQ(shell.events().at(0).second, Json::array({"/a.wav"}));
  EXPECT_EQ(shell.dialogs().size(), 2u);
  EXPECT_EQ(shell.init_scripts(), std::vector<std::string>{"window.x = 1;"});
}

TEST(ContextMenu, KeepsOnlyTheEditingItems) {
  auto menu_of = [](std::initializer_list<WebKitContextMenuAction> actions) {
    WebKitContextMenu* m = webkit_context_menu_new();
    for (auto a : actions) {
      webkit_context_menu_append(m, a == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                        ? webkit_context_menu_item_new_separator()
                                        : webkit_context_menu_item_new_from_stock_action(a));
    }
    return m;
  };
  auto actions = [](WebKitContextMenu* m) {
    std::vector<int> a;
    for (guint i = 0; i < webkit_context_menu_get_n_items(m); ++i) {
      a.push_back(webkit_context_menu_item_get_stock_action(webkit_context_menu_get_item_at_position(m, i)));
    }
    return a;
  };
  g_autoptr(WebKitContextMenu) editing = menu_of({WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_CUT,
                                        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                        WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
                                        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL});
  EXPECT_FALSE(trim_context_menu(editing));
  EXPECT_EQ(actions(editing), (std::vector<int>{WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                                WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                                                WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));

  g_autoptr(WebKitContextMenu) page = menu_of({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
                                     WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
  EXPECT_TRUE(trim_context_menu(page));  // no menu at all
}
