// fetch_file against a real HTTPS server on loopback, directly and through
// real HTTP and SOCKS5 proxies.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "download/fetch.h"
#include "fixture.h"

namespace vesmer {
namespace {

using test::DownloadTest;
namespace fs = std::filesystem;

class Fetch : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    file_ = file_to_fetch(dir_.path(), "tiny-test", models().model_file);
  }
  // Runs one fetch with the part file holding `kept` first bytes of the model.
  FetchOutcome fetch(uint64_t kept, std::string part = "") {
    if (part.empty()) part = models().model_bytes.substr(0, kept);
    test::spit(file_.part_path, part);
    int fd = open(file_.part_path.c_str(), O_RDWR);
    reports_ = 0;
    auto out = fetch_file(file_, file_.part_path, fd, kept, {pause_, cancel_},
                          [&](uint64_t, ProgressStep) { reports_++; });
    close(fd);
    return out;
  }
  std::string part() const { return test::slurp(file_.part_path); }
  static const Problem& problem_of(const FetchOutcome& out) {
    if (auto* r = std::get_if<Retry>(&out)) return r->problem;
    return std::get<Fatal>(out).problem;
  }
  std::string url() const { return file_.url; }

  test::TempDir dir_;
  FileToFetch file_;
  std::atomic<bool> pause_{false}, cancel_{false};
  int reports_ = 0;
};

TEST_F(Fetch, WholeFileAndResumedRange) {
  auto out = fetch(0);
  ASSERT_TRUE(std::holds_alternative<Done>(out));
  EXPECT_EQ(std::get<Done>(out).length, 700000u);
  EXPECT_EQ(part(), models().model_bytes);
  EXPECT_GE(reports_, 3);  // 256 KiB reads at most

  server().clear_log();
  out = fetch(300000);
  ASSERT_TRUE(std::holds_alternative<Done>(out));
  EXPECT_EQ(part(), models().model_bytes);
  const std::string log = server().log();
  EXPECT_NE(log.find("\"range\": \"bytes=300000-\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"agent\": \"vesmer/0.9.8 (Linux; x86_64)\""), std::string::npos) << log;
  // A resumed range is asked for without compression, in so many words.
  EXPECT_NE(log.find("\"encoding\": \"identity\""), std::string::npos) << log;
}

TEST_F(Fetch, AnswersThatForceARestartFromZero) {
  server().script(R"({")" + model_path() + R"(": ["full200"]})");
  auto whole = fetch(300000, std::string(300000, 'z'));
  ASSERT_TRUE(std::holds_alternative<Done>(whole));
  EXPECT_EQ(part(), models().model_bytes);
  // 416 on a resumed request: emptied and asked again without Range.
  server().clear_log();
  server().script(R"({")" + model_path() + R"(": ["status:416"]})");
  auto out = fetch(300000);
  ASSERT_TRUE(std::holds_alternative<Done>(out));
  EXPECT_EQ(part(), models().model_bytes);
  const std::string log = server().log();
  EXPECT_NE(log.find("\"range\": null"), std::string::npos) << log;
  // A compressed body to a ranged request is not the file's bytes: the whole
  // file is asked for again, where the encoding is accepted and decoded.
  server().clear_log();
  server().script(R"({")" + model_path() + R"(": ["gzip", "gzip"]})");
  out = fetch(300000, std::string(300000, 'z'));
  ASSERT_TRUE(std::holds_alternative<Done>(out));
  EXPECT_EQ(part(), models().model_bytes);
  EXPECT_NE(server().log().find("\"range\": null"), std::string::npos) << server().log();
  // A 416 to a request from 0 is final.
  server().script(R"({")" + model_path() + R"(": ["status:416"]})");
  out = fetch(0);
  ASSERT_TRUE(std::holds_alternative<Fatal>(out));
  EXPECT_EQ(problem_of(out).key, "download.not_found");
}

// A 206 whose range does not begin where the part file ends is neither the
// rest of the file nor the whole of it: nothing is written, the kept bytes
// stay, and the try may pass when asked again.
TEST_F(Fetch, PartialAnswersForAnotherRange) {
  const struct {
    const char* action;
    const char* range;
  } cases[] = {
      {"otherrange", "bytes 299999-699999/700000"},
      {"laterrange", "bytes 300001-699999/700000"},
  };
  const std::string kept(300000, 'z');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    server().script(R"({")" + model_path() + R"(": [")" + c.action + R"("]})");
    auto out = fetch(300000, kept);
    ASSERT_TRUE(std::holds_alternative<Retry>(out));
    EXPECT_EQ(problem_of(out).key, "download.connection_lost");
    EXPECT_EQ(problem_of(out).detail, std::string("206 Partial Content (Content-Range: ") + c.range + ")\nGET " +
                                          url() + "\nRange: bytes=300000-");
    EXPECT_TRUE(part() == kept) << "the kept bytes stay";
    EXPECT_EQ(reports_, 0);
  }
}

// A download begun over https is never sent on over plain http, where the
// model's name and the user agent would travel in the clear; https to https
// is followed, and so is any redirect of a download begun over plain http.
TEST_F(Fetch, RedirectsStayOnHttps) {
  const std::string plain_url = server().plain_base() + model_path().substr(1);
  server().script(R"({")" + model_path() + R"(": ["tohttp"]})");
  auto out = fetch(0);
  ASSERT_TRUE(std::holds_alternative<Retry>(out));
  const Problem& p = problem_of(out);
  EXPECT_EQ(p.key, "download.cant_reach");
  EXPECT_EQ(p.args.at("host"), "127.0.0.1:" + std::to_string(server().port()));
  EXPECT_TRUE(p.detail.starts_with("it sends the download on to " + plain_url + ", which is not https (")) << p.detail;
  EXPECT_TRUE(p.detail.ends_with("\nGET " + url())) << p.detail;
  EXPECT_EQ(part(), "");
  EXPECT_EQ(server().requests().size(), 1u) << server().log();
  EXPECT_EQ(server().log().find("\"scheme\": \"http\""), std::string::npos) << server().log();

  const struct {
    const char* what;
    std::string url;
    const char* action;
  } followed[] = {
      {"https to https", url(), "tohttps"},
      {"http to https", plain_url, "tohttps"},
      {"http to http", plain_url, "tohttp"},
  };
  for (const auto& c : followed) {
    SCOPED_TRACE(c.what);
    file_.url = c.url;
    server().clear_log();
    server().script(R"({")" + model_path() + R"(": [")" + c.action + R"("]})");
    out = fetch(0);
    ASSERT_TRUE(std::holds_alternative<Done>(out)) << problem_of(out).detail;
    EXPECT_EQ(part(), models().model_bytes);
    EXPECT_EQ(server().requests().size(), 2u) << server().log();
  }
}

TEST_F(Fetch, StatusFailures) {
  const std::string host = "127.0.0.1:" + std::to_string(server().port());
  const struct { const char* status; bool retry; const char* key; } cases[] = {
      {"503", true, "download.not_answering"}, {"429", true, "download.not_answering"},
      {"404", false, "download.not_found"},    {"403", false, "download.not_found"},
      {"410", false, "download.not_found"},
  };
  for (const auto& c : cases) {
    server().script(R"({")" + model_path() + R"(": ["status:)" + c.status + R"("]})");
    auto out = fetch(1000);
    EXPECT_EQ(std::holds_alternative<Retry>(out), c.retry) << c.status;
    const Problem& p = problem_of(out);
    EXPECT_EQ(p.key, c.key);
    EXPECT_TRUE(p.detail.starts_with(std::string(c.status) + " ")) << p.detail;
    EXPECT_TRUE(p.detail.ends_with("\nGET " + url() + "\nRange: bytes=1000-")) << p.detail;
    if (c.retry) {
      EXPECT_EQ(p.args.at("host"), host);
    }
    EXPECT_EQ(part(), models().model_bytes.substr(0, 1000)) << "the kept bytes stay";
  }
  server().script(R"({")" + model_path() + R"(": ["status:404"]})");
  EXPECT_EQ(problem_of(fetch(0)).detail, "404 Not Found\nGET " + url());
}

TEST_F(Fetch, CutShortLongAndStalledBodies) {
  server().script(R"({")" + model_path() + R"(": ["cut:500000"]})");
  auto out = fetch(0);
  ASSERT_TRUE(std::holds_alternative<Retry>(out));
  EXPECT_EQ(problem_of(out).key, "download.connection_lost");
  EXPECT_EQ(part(), models().model_bytes.substr(0, 500000));

  server().script(R"({")" + model_path() + R"(": ["extra"]})");
  out = fetch(0);
  ASSERT_TRUE(std::holds_alternative<Fatal>(out));
  EXPECT_EQ(problem_of(out).key, "download.too_much");
  EXPECT_TRUE(problem_of(out).detail.starts_with("more than 700000 bytes\nGET "));
  EXPECT_EQ(part(), "");

  set_read_timeout_for_testing(1);
  server().script(R"({")" + model_path() + R"(": ["stall:100000"]})");
  out = fetch(0);
  set_read_timeout_for_testing(30);
  ASSERT_TRUE(std::holds_alternative<Retry>(out));
  EXPECT_EQ(problem_of(out).key, "download.connection_lost");
  EXPECT_EQ(part(), models().model_bytes.substr(0, 100000));
}

// While the server sends nothing (for 5 s), a cancel or a pause still ends the
// transfer well before the bytes would come again.
TEST_F(Fetch, AStalledTransferNoticesCancelAndPause) {
  for (std::atomic<bool>* flag : {&cancel_, &pause_}) {
    SCOPED_TRACE(flag == &cancel_ ? "cancel" : "pause");
    server().script(R"({")" + model_path() + R"(": ["stall:100000"]})");
    test::spit(file_.part_path, "");
    std::chrono::steady_clock::time_point raised;
    std::atomic<bool> returned = false;
    // Raised once the bytes before the stall are in, however long a busy machine takes; a fetch
    // that returns first lets the raiser go and fails below.
    std::thread raiser([&] {
      std::error_code ec;
      while (!returned && fs::file_size(file_.part_path, ec) < 100000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      raised = std::chrono::steady_clock::now();
      *flag = true;
    });
    auto out = fetch(0);
    const auto ended = std::chrono::steady_clock::now();
    returned = true;
    raiser.join();
    *flag = false;
    if (flag == &cancel_)
      EXPECT_TRUE(std::holds_alternative<Cancelled>(out));
    else
      EXPECT_TRUE(std::holds_alternative<Paused>(out));
    EXPECT_LT(ended - raised, std::chrono::seconds(3));
    EXPECT_EQ(part(), models().model_bytes.substr(0, 100000));
  }
}

TEST_F(Fetch, FlagsAndUnreachableServers) {
  cancel_ = true;
  pause_ = true;
  auto out = fetch(1000, models().model_bytes.substr(0, 1500));
  EXPECT_TRUE(std::holds_alternative<Cancelled>(out));
  EXPECT_EQ(part(), models().model_bytes.substr(0, 1000));  // cut to the kept offset
  cancel_ = false;
  out = fetch(1000);
  EXPECT_TRUE(std::holds_alternative<Paused>(out));
  pause_ = false;

  // A server whose certificate is not trusted, and a closed port.
  setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  out = fetch(0);
  setenv("SSL_CERT_FILE", server().ca().c_str(), 1);
  ASSERT_TRUE(std::holds_alternative<Retry>(out));
  EXPECT_EQ(problem_of(out).key, "download.cant_reach");

  test::ClosedPort closed;
  file_.url = "https://127.0.0.1:" + std::to_string(closed.port()) + "/x/y";
  out = fetch(0);
  ASSERT_TRUE(std::holds_alternative<Retry>(out));
  EXPECT_EQ(problem_of(out).key, "download.cant_reach");
  EXPECT_TRUE(problem_of(out).detail.ends_with("\nGET " + file_.url));
}

TEST_F(Fetch, ThroughAnHttpProxy) {
  test::HttpProxy proxy(/*auth=*/true);
  ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start\n" << proxy.output();
  const std::string at = "@127.0.0.1:" + std::to_string(proxy.port());
  setenv("HTTPS_PROXY", ("http://user:secret" + at).c_str(), 1);
  auto out = fetch(0);
  ASSERT_TRUE(std::holds_alternative<Done>(out)) << problem_of(out).detail;
  EXPECT_EQ(part(), models().model_bytes);
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();

  setenv("HTTPS_PROXY", ("http://user:WRONGSECRET" + at).c_str(), 1);
  out = fetch(0);
  ASSERT_TRUE(std::holds_alternative<Fatal>(out)) << problem_of(out).detail;
  EXPECT_EQ(problem_of(out).key, "download.cant_reach");
  EXPECT_EQ(problem_of(out).detail.rfind("the proxy in HTTPS_PROXY can't be used: it refused the user name and password (", 0), 0u)
      << problem_of(out).detail;
  EXPECT_EQ(problem_of(out).detail.find("WRONGSECRET"), std::string::npos) << problem_of(out).detail;

  // NO_PROXY sends the request direct even with a dead proxy named.
  test::ClosedPort closed;
  setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(closed.port())).c_str(), 1);
  setenv("NO_PROXY", "localhost, 127.0.0.1", 1);
  EXPECT_TRUE(std::holds_alternative<Done>(fetch(0)));
  unsetenv("NO_PROXY");
  out = fetch(0);
  ASSERT_TRUE(std::holds_alternative<Retry>(out));
  EXPECT_EQ(problem_of(out).key, "download.cant_reach");
}

// A proxy setting that cannot be used stops the request: it never quietly goes
// direct. The text names the variable and never repeats its value.
TEST_F(Fetch, UnusableProxySettings) {
  const struct {
    const char* variable;
    const char* value;
    const char* why;
  } cases[] = {
      {"HTTPS_PROXY", "https://user:secret@127.0.0.1:3128", "its scheme https:// is none of http, socks4, socks4a, socks5, socks5h"},
      {"https_proxy", "http://user:secret@127.0.0.1:99999", "its port is not a number from 1 to 65535"},
      {"ALL_PROXY", "socks5://user:secret@127.0.0.1:0", "its port is not a number from 1 to 65535"},
      {"ALL_PROXY", "socks6://127.0.0.1:1080", "its scheme socks6:// is none of http, socks4, socks4a, socks5, socks5h"},
      {"HTTPS_PROXY", "ftp+x://user:secret@:3128", "its scheme ftp+x:// is none of http, socks4, socks4a, socks5, socks5h"},
      {"HTTPS_PROXY", "http://[::1", "its host is neither a name nor an address in brackets"},
      {"HTTPS_PROXY", "http://[::1:3128", "its host is neither a name nor an address in brackets"},
      {"ALL_PROXY", "socks5://[nothing]:1080", "its host is neither a name nor an address in brackets"},
      {"https_proxy", "::1", "its host is neither a name nor an address in brackets"},
      {"HTTPS_PROXY", "user:secret@", "it names no proxy host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv(c.variable, c.value, 1);
    server().clear_log();
    auto out = fetch(0);
    unsetenv(c.variable);
    ASSERT_TRUE(std::holds_alternative<Fatal>(out));
    EXPECT_EQ(problem_of(out).key, "download.cant_reach");
    EXPECT_EQ(problem_of(out).detail,
              std::string("the proxy in ") + c.variable + " can't be used: " + c.why + "\nGET " + url());
    EXPECT_EQ(server().log(), "") << "nothing went out";
  }
}

TEST_F(Fetch, ThroughASocks5Proxy) {
  test::Socks5Proxy proxy(/*auth=*/true);
  ASSERT_TRUE(proxy.ok()) << "microsocks did not start\n" << proxy.output();
  const std::string at = "@127.0.0.1:" + std::to_string(proxy.port());
  setenv("ALL_PROXY", ("socks5://user:secret" + at).c_str(), 1);
  auto out = fetch(200000);
  ASSERT_TRUE(std::holds_alternative<Done>(out)) << problem_of(out).detail;
  EXPECT_EQ(part(), models().model_bytes);

  setenv("ALL_PROXY", ("socks5://user:WRONGSECRET" + at).c_str(), 1);
  out = fetch(0);
  ASSERT_TRUE(std::holds_alternative<Fatal>(out));
  EXPECT_EQ(problem_of(out).key, "download.cant_reach");
  EXPECT_EQ(problem_of(out).detail.find("WRONGSECRET"), std::string::npos);
}

TEST(SaveProblem, DiskFullOrCantSave) {
  auto full = std::get<Fatal>(save_problem("/m/a.vsf.part", ENOSPC)).problem;
  EXPECT_EQ(full.key, "download.disk_full");
  EXPECT_EQ(full.detail, error_text(ENOSPC) + "\n/m/a.vsf.part");
  for (int err : {ENOENT, EACCES}) {
    auto p = std::get<Fatal>(save_problem("/m/x", err)).problem;
    EXPECT_EQ(p.key, "download.cant_save");
    EXPECT_TRUE(p.detail.ends_with("\n/m/x"));
  }
}

// Every proxy form against real proxies on loopback: the forms that work fetch
// the file; a setting that can never work (another protocol than the server
// speaks, a refused sign-in) fails at once naming its variable; a proxy that
// is not there may come back, so it is tried again.
TEST_F(Fetch, ProxyFormsOnRealProxies) {
  test::Socks5Proxy socks(/*auth=*/false), socks_auth(/*auth=*/true);
  test::HttpProxy http(/*auth=*/false);
  ASSERT_TRUE(socks.ok() && socks_auth.ok()) << "microsocks did not start\n" << socks.output();
  ASSERT_TRUE(http.ok()) << "tinyproxy did not start\n" << http.output();
  const std::string s = "127.0.0.1:" + std::to_string(socks.port());
  const std::string sa = "127.0.0.1:" + std::to_string(socks_auth.port());
  const std::string h = "127.0.0.1:" + std::to_string(http.port());
  test::ClosedPort closed;
  const std::string dead = "127.0.0.1:" + std::to_string(closed.port());
  enum Ends { done, fatal, retry };
  const struct {
    const char* variable;
    std::string value;
    Ends ends;
    std::string why;  // for fatal: the reason after "can't be used: "
  } cases[] = {
      {"ALL_PROXY", "socks5h://" + s, done, ""},
      {"all_proxy", "socks5h://user:secret@" + sa, done, ""},
      {"HTTPS_PROXY", "socks5://" + s, done, ""},
      {"HTTPS_PROXY", "socks://" + s + "/", done, ""},
      {"HTTPS_PROXY", "http://" + h, done, ""},
      {"HTTPS_PROXY", h, done, ""},
      {"ALL_PROXY", "socks4a://" + s, fatal, "it does not answer in the socks4a protocol"},
      {"ALL_PROXY", "socks4://" + s, fatal, "it does not answer in the socks4 protocol"},
      {"https_proxy", "socks5h://" + sa, fatal, "it asks for a user name and password"},
      {"ALL_PROXY", "socks5h://user:nope@" + sa, fatal, "it refused the user name and password"},
      {"HTTPS_PROXY", "socks5h://" + dead, retry, ""},
      {"HTTPS_PROXY", "http://" + dead, retry, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv(c.variable, c.value.c_str(), 1);
    auto out = fetch(0);
    unsetenv(c.variable);
    switch (c.ends) {
      case done:
        ASSERT_TRUE(std::holds_alternative<Done>(out)) << problem_of(out).detail;
        EXPECT_EQ(part(), models().model_bytes);
        break;
      case fatal:
        ASSERT_TRUE(std::holds_alternative<Fatal>(out)) << problem_of(out).detail;
        EXPECT_EQ(problem_of(out).key, "download.cant_reach");
        EXPECT_EQ(problem_of(out).detail.rfind(std::string("the proxy in ") + c.variable + " can't be used: " + c.why + " (", 0), 0u)
            << problem_of(out).detail;
        EXPECT_EQ(problem_of(out).detail.find("nope"), std::string::npos);
        break;
      case retry:
        ASSERT_TRUE(std::holds_alternative<Retry>(out)) << problem_of(out).detail;
        EXPECT_EQ(problem_of(out).key, "download.cant_reach");
        break;
    }
  }
}

}  // namespace
}  // namespace vesmer
