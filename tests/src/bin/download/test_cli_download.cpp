// vesmer-cli download run as a user runs it: a child process with its own data
// folder, fetching from the loopback HTTPS model server, which trusts the
// server's test CA through SSL_CERT_FILE.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>

#include "src/download/fixture.h"
#include "src/download/servers.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace vesmer::test;

namespace {

// What a child left behind. The code stays -1 when the child could not be started or was ended by
// a signal, so it matches no exit code a test expects.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// One served file of the test catalog.
struct Served {
  // The first 12 digits of the digest are the folder in the URL. SetUpTestSuite() hands the same
  // prefix to the server, so the two must change together.
  std::string name, file, bytes, sha256;
  std::string url_path() const { return "/" + sha256.substr(0, 12) + "/" + file; }
};

// A run that must succeed. check_downloads() builds the folder and the server's script from some
// of these fields before the run and compares the others with what it finds afterwards.
struct DownloadCase {
  std::string what;
  std::vector<std::string> args;
  std::string script;                 // the server's actions for the file's path
  std::string part;                   // bytes already in the models folder's .part file
  std::string settings;               // settings.json before the run, when not empty
  const Served* file;                 // the model that ends up downloaded
  std::string to;                     // the folder under the temp folder, or "" for models
  // An empty string stands for a request without a Range header; an empty list means that no
  // request may be made at all.
  std::vector<std::string> ranges;    // the Range of each request, in order
  std::string adopted;                // the model settings.json names after the run, or ""
  size_t retries = 0;                 // "(trying again)" lines
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A run among files that are not what they seem, and what must hold after it.
struct HostileCase {
  std::string what;
  // check_hostile() calls setup after it has cleared the folders and check once the program has
  // ended. Both capture the test's locals by reference, so those must outlive the loop.
  std::function<void()> setup;
  std::vector<std::string> args;
  int code;
  std::string err;  // standard error begins with this
  std::function<void()> check;
};

// The server, the catalog and the three served models are made once for the suite, since they
// don't change; the temp folder, the server's script and its log start afresh for each test. Every
// child is started by run_program(); check_downloads() and check_hostile() loop over cases and
// clear the data folder between them.
class CliDownloadTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    server_ = new ModelServer();
    catalog_dir_ = new TempDir();
    auto make = [](std::string name, std::string file, size_t n, unsigned seed) {
      std::string bytes = random_bytes(n, seed);
      // The digest is taken before the bytes are moved into the result; after the move there would
      // be nothing left to hash.
      std::string digest = digest_of(bytes);
      return Served{std::move(name), std::move(file), std::move(bytes), std::move(digest)};
    };
    // The tests lean on these sizes: the first model's 700000 bytes leave room for cuts at 250000
    // and resumes at 300000, appear in the "too much" message, and exceed the small disk of
    // FolderProblems. They also stay under one megabyte, which is why progress reads "0 of 0 MB".
    v2_ = new Served(make("parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v2.vsf", 700000, 11));
    v3_ = new Served(make("parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.vsf", 500000, 12));
    speakers_ = new Served(make("nemotron-3-diarization", "nemotron-3-diarization.vsf", 300000, 13));
    nlohmann::json j;
    auto entry = [](const Served& s) {
      return nlohmann::json{{"file", s.file}, {"sha256", s.sha256}, {"size", s.bytes.size()}};
    };
    j["models"][v2_->name] = entry(*v2_);
    j["models"][v3_->name] = entry(*v3_);
    j["diarizer"] = entry(*speakers_);
    spit(catalog_dir_->path() / "catalog.json", j.dump());
    // A server that didn't start is reported by SetUp(), where a failed assertion keeps the test
    // body from running; the members are set by now, so the teardown can delete them as usual.
    if (!server_->ok()) return;
    for (const Served* s : {v2_, v3_, speakers_}) server_->serve(s->sha256.substr(0, 12), s->file, s->bytes);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete catalog_dir_;
    delete v2_;
    delete v3_;
    delete speakers_;
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << "the test model server did not start\n" << server_->output();
    // Actions and requests left by an earlier test would otherwise reach this one: the server
    // outlives both.
    server_->script("{}");
    server_->clear_log();
  }

  TempDir tmp;
  // run_program() points XDG_DATA_HOME at tmp/data, and the program puts its own folder below it.
  // This path has to follow that layout, because the tests plant files here before a run and look
  // for results here after it.
  fs::path data() const { return tmp.path() / "data" / "org.vesmer.Vesmer"; }
  fs::path models() const { return data() / "models"; }
  fs::path settings() const { return data() / "settings.json"; }
  static const Served& v2() { return *v2_; }
  static const Served& v3() { return *v3_; }
  static const Served& speakers() { return *speakers_; }
  static ModelServer& server() { return *server_; }
  // The server's base address already ends in a slash, so the one that starts url_path() is
  // dropped.
  static std::string url(const Served& s) { return server_->base() + s.url_path().substr(1); }
  static std::string host() { return "127.0.0.1:" + std::to_string(server_->port()); }

  // The server's requests so far: (path, range or "").
  std::vector<std::pair<std::string, std::string>> requests() const { return server_->requests(); }
  std::string agents() const { return server_->log(); }

  // Runs each case on an empty data folder and checks the file, its marker, the
  // requests made and the model the settings name.
  void check_downloads(std::span<const DownloadCase> cases) {
    for (const DownloadCase& c : cases) {
      SCOPED_TRACE(c.what);
      // Clears the data folder but not the folders that --to made beside it, so cases that use
      // --to need names of their own, as "b/c" and "spk" are.
      fs::remove_all(data());
      server().clear_log();
      // The script is a JSON object from a path to a list of actions. The case supplies the list
      // as raw JSON, such as ["cut:250000"], which is why it is spliced in without quotes.
      server().script(c.script.empty() ? "{}" : "{\"" + c.file->url_path() + "\": " + c.script + "}");
      if (!c.part.empty()) {
        fs::create_directories(models());
        spit(models() / (c.file->file + ".part"), c.part);
      }
      if (!c.settings.empty()) {
        fs::create_directories(data());
        spit(settings(), c.settings);
      }
      const fs::path folder = c.to.empty() ? models() : tmp.path() / c.to;
      std::vector<std::string> args = c.args;
      // Cases give --to a relative folder, which is moved under the temp folder here; otherwise it
      // would be made in the directory the tests run from. Stopping one short of the end keeps
      // args[i + 1] in range.
      for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--to") args[i + 1] = (tmp.path() / args[i + 1]).string();

      Outcome r = run(args);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, (folder / c.file->file).string() + "\n");
      EXPECT_EQ(count(r.err, " (trying again)\n"), c.retries) << r.err;
      // With standard error going to a file, the retry lines are the only lines allowed: the count
      // of line ends must equal the count of retries, so any progress or notice line fails the
      // case.
      EXPECT_EQ(count(r.err, "\n"), c.retries) << r.err;
      EXPECT_EQ(slurp(folder / c.file->file), c.file->bytes);
      EXPECT_EQ(slurp(folder / (c.file->file + ".sha256")), c.file->sha256 + "\n");
      EXPECT_FALSE(fs::exists(folder / (c.file->file + ".part")));
      std::vector<std::string> ranges;
      // A request for any other path fails here, so a run that also fetched a different model
      // would be caught.
      for (auto& [path, range] : requests()) {
        EXPECT_EQ(path, c.file->url_path());
        ranges.push_back(range);
      }
      EXPECT_EQ(ranges, c.ranges);
      if (c.adopted.empty()) {
        // Without a model to adopt, the run must not create a settings file; one that the case put
        // there must still exist.
        EXPECT_EQ(fs::exists(settings()), !c.settings.empty());
      } else {
        auto s = nlohmann::json::parse(slurp(settings()));
        EXPECT_EQ(s["model"], c.adopted);
      }
    }
    // The log is cleared before each case, so this sees the requests of the last case alone. The
    // last case of a list must therefore make at least one request.
    EXPECT_NE(agents().find("\"agent\": \"vesmer-cli/0.9.8 (Linux; x86_64)\""), std::string::npos);
  }

  // Runs each case after clearing what the cases make in the data and temp folders.
  void check_hostile(std::span<const HostileCase> cases) {
    const std::string v2_path = (models() / v2().file).string() + "\n";
    for (const HostileCase& c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove_all(data());
      // The setups use copy_file and create_hard_link, which throw when the target exists, so what
      // an earlier case left has to go first. Removing a name that isn't there does nothing.
      for (const char* name : {"a.wav", "out.txt", "same.wav", "kept.txt", "precious"}) fs::remove(tmp.path() / name);
      server().clear_log();
      c.setup();
      Outcome r = run_program(c.args);
      EXPECT_EQ(r.code, c.code) << r.err;
      // Compares only as many characters as the case gives. An empty text therefore matches
      // whatever was printed, which is how the successful cases leave standard error unchecked.
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
      if (c.args[0] == "download" && c.code == 0) {
        // A successful download prints the model's path. The cases name either v2 or the speaker
        // model, so any other word is taken for the speaker model; a case with a third model needs
        // a branch here.
        EXPECT_EQ(r.out, c.args[1] == "v2" ? v2_path : (models() / speakers().file).string() + "\n");
      }
      c.check();
    }
  }

  // Runs the download command; with `terminal` its standard error is a pseudo-terminal.
  Outcome run(const std::vector<std::string>& args, bool terminal = false) {
    std::vector<std::string> all{"download"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(all, terminal);
  }

  // Runs the program with these arguments.
  Outcome run_program(const std::vector<std::string>& args, bool terminal = false) {
    std::vector<std::string> argv{vesmer::test::paths::cli_testcat};
    argv.insert(argv.end(), args.begin(), args.end());
    // This is the child's whole environment, not an addition to the parent's, so a developer's own
    // data folder or variables can't change a result. VS_TEST_FAST_CLOCK skips the waits between
    // tries; without it the cases with several failures would sit through them.
    std::vector<std::string> env{"XDG_DATA_HOME=" + (tmp.path() / "data").string(),
                                 "HOME=" + tmp.path().string(),
                                 "PATH=/usr/bin:/bin",
                                 "SSL_CERT_FILE=" + server_->ca().string(),
                                 "VESMER_MODEL_BASE=" + server_->base(),
                                 "VS_TEST_CATALOG=" + (catalog_dir_->path() / "catalog.json").string(),
                                 "VS_TEST_FAST_CLOCK=1"};
    // These arrays point into the strings of argv and env, so neither vector may change from here
    // until the child is started. posix_spawn finds the end of each array by its null pointer.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    const fs::path out = tmp.path() / "stdout", err = tmp.path() / "stderr";
    int master = -1, slave = -1;
    if (terminal) {
      termios raw{};
      // Raw mode turns off output processing. Otherwise the terminal would turn "\n" into "\r\n",
      // and the exact comparisons in ProgressOnATerminal would fail.
      cfmakeraw(&raw);
      if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return {};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (terminal) {
      posix_spawn_file_actions_adddup2(&fa, slave, 2);
      // The master end belongs to the parent, which reads from it; the child keeps just the
      // terminal side as its standard error.
      posix_spawn_file_actions_addclose(&fa, master);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    Outcome r;
    std::string tty;
    pid_t pid;
    if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) == 0) {
      std::thread reader;
      if (terminal) {
        // The parent has to give up its copy of the child's side. While it is open, read() on the
        // master doesn't end after the child exits, and the join below would hang.
        close(slave);
        // Reads while the child is still running. A pseudo-terminal buffers little, so a child
        // with much progress to print would block on a full buffer while the parent waited for it
        // to exit.
        reader = std::thread([&] {
          char buf[4096];
          for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) tty.append(buf, static_cast<size_t>(n));
        });
      }
      int status = 0;
      waitpid(pid, &status, 0);
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (reader.joinable()) reader.join();  // ends at EIO once the child's side is closed
    }
    posix_spawn_file_actions_destroy(&fa);
    if (terminal) close(master);
    r.out = slurp(out);
    // Both files are read after the child has been waited for, and the terminal text after the
    // reader has been joined, so the output is complete.
    r.err = terminal ? tty : slurp(err);
    return r;
  }

 private:
  static inline ModelServer* server_ = nullptr;
  static inline TempDir* catalog_dir_ = nullptr;
  static inline Served* v2_ = nullptr;
  static inline Served* v3_ = nullptr;
  static inline Served* speakers_ = nullptr;
};

TEST_F(CliDownloadTest, BadArguments) {
  const std::string no_name = "download needs a model name (see vesmer-cli models)";
  // An unknown option such as -q is taken for a model name, and the last name counts, so "v2 -q"
  // asks for a model called -q. "--cpu" is accepted and ignored, which leaves no name. The short
  // name v2 has to be in lower case, unlike the key words and full names of the next test.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, no_name},
      {{"--to"}, "--to needs a folder"},
      {{"v2", "--to"}, "--to needs a folder"},
      {{"--to", "dir"}, no_name},
      {{"--cpu"}, no_name},
      {{"v2", "-q"}, "no model -q (vesmer-cli models shows the list)"},
      {{"V2"}, "no model V2 (vesmer-cli models shows the list)"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, "vesmer-cli: " + c.err + "\n") << c.err;
  }
  // The refusals come before any work: no request is sent and not even the data folder is made.
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(fs::exists(data()));
}

// Downloads that end with the file in place, each from a fresh data folder.
TEST_F(CliDownloadTest, DownloadsNamedAndPlaced) {
  // The cases fix when settings change. A speech model put in the models folder is adopted if no
  // readable settings name one already; a download with --to and the speaker model leave the
  // settings as they were.
  const DownloadCase cases[] = {
      {"plain", {"parakeet-tdt-0.6b-v2"}, "", "", "", &v2(), "", {""}, "parakeet-tdt-0.6b-v2"},
      {"key word in capitals", {"MULTILINGUAL"}, "", "", "", &v3(), "", {""}, "parakeet-tdt-0.6b-v3"},
      {"last name counts, -q is a name", {"v3", "-q", "v2"}, "", "", "", &v2(), "", {""},
       "parakeet-tdt-0.6b-v2"},
      {"--to, the last one counts", {"--cpu", "v3", "--to", "a", "--to", "b/c"}, "", "", "", &v3(),
       "b/c", {""}, ""},
      {"a chosen model stays chosen", {"v2"}, "", "", R"({"model":"parakeet-tdt-0.6b-v3"})", &v2(),
       "", {""}, "parakeet-tdt-0.6b-v3"},
      {"an unreadable settings file gives way", {"v2"}, "", "", "{oops", &v2(), "", {""},
       "parakeet-tdt-0.6b-v2"},
      {"speaker model in capitals", {"NEMOTRON-3-Diarization"}, "", "", "", &speakers(), "", {""}, ""},
      {"speaker model with --to", {"--to", "spk", "nemotron-3-diarization"}, "", "", "", &speakers(),
       "spk", {""}, ""},
  };
  check_downloads(cases);
}

TEST_F(CliDownloadTest, DownloadsResumedAndTriedAgain) {
  // The ranges tell how each part file was used. 300000 bytes on disk lead to "bytes=300000-"; a
  // part that proves damaged after resuming leads to a second request from the start, not counted
  // as a retry. A part of full length is checked first, so it costs no request if whole and one if
  // damaged. With full200 the server answers a range request with the whole file, and the run must
  // still finish from that one answer. Four failures pass because the limit is five in a row.
  const DownloadCase cases[] = {
      {"resume a partial file", {"v2"}, "", v2().bytes.substr(0, 300000), "", &v2(), "",
       {"bytes=300000-"}, "parakeet-tdt-0.6b-v2"},
      {"a partial file longer than the file starts over", {"v2"}, "", v2().bytes + "xx", "", &v2(),
       "", {""}, "parakeet-tdt-0.6b-v2"},
      {"a whole partial file is only checked", {"v2"}, "", v2().bytes, "", &v2(), "", {},
       "parakeet-tdt-0.6b-v2"},
      {"a damaged partial file is fetched again from its start in the same run", {"v2"}, "",
       random_bytes(300000, 77), "", &v2(), "", {"bytes=300000-", ""}, "parakeet-tdt-0.6b-v2"},
      {"a whole partial file that is damaged likewise", {"v2"}, "", random_bytes(v2().bytes.size(), 78), "",
       &v2(), "", {""}, "parakeet-tdt-0.6b-v2"},
      {"a server that ignores the range", {"v2"}, R"(["full200"])", v2().bytes.substr(0, 1000), "",
       &v2(), "", {"bytes=1000-"}, "parakeet-tdt-0.6b-v2"},
      {"cut, then resumed", {"v2"}, R"(["cut:250000"])", "", "", &v2(), "", {"", "bytes=250000-"},
       "parakeet-tdt-0.6b-v2", 1},
      {"four failures in a row still pass", {"v2"},
       R"(["status:503", "status:500", "status:429", "status:502"])", "", "", &v2(), "",
       {"", "", "", "", ""}, "parakeet-tdt-0.6b-v2", 4},
  };
  check_downloads(cases);
}

TEST_F(CliDownloadTest, NothingToDownload) {
  // A verified model: no request; the settings still adopt it and its path is printed.
  fs::create_directories(models());
  spit(models() / v2().file, v2().bytes);
  spit(models() / (v2().file + ".sha256"), v2().sha256 + "\n");
  // "english" is a key word for the v2 model, so the files planted above are the ones looked up.
  Outcome r = run({"english"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, (models() / v2().file).string() + "\n");
  EXPECT_EQ(nlohmann::json::parse(slurp(settings()))["model"], v2().name);

  // A speaker model without a marker is read once: its digest is the
  // catalog's, so it counts as there and gets its marker.
  spit(models() / speakers().file, speakers().bytes);
  // The log has not been cleared since the test began, so the check for no requests at the end
  // covers this run and the one before it.
  r = run({"nemotron-3-diarization"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, (models() / speakers().file).string() + "\n");
  EXPECT_EQ(slurp(models() / (speakers().file + ".sha256")), speakers().sha256 + "\n");
  EXPECT_TRUE(requests().empty());
}

TEST_F(CliDownloadTest, ReplacesAnUnconfirmedFile) {
  // A file of the model's name that is not the catalog's is replaced through
  // a verified waiting copy.
  fs::create_directories(models());
  // The file has neither the catalog's size nor a marker, so it can't pass for the model, yet it
  // already stands under the final name.
  spit(models() / v2().file, "an older model");
  Outcome r = run({"v2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, (models() / v2().file).string() + "\n");
  EXPECT_EQ(slurp(models() / v2().file), v2().bytes);
  EXPECT_EQ(slurp(models() / (v2().file + ".sha256")), v2().sha256 + "\n");
  // The new copy waits under .next with a marker of its own until it takes the old file's place.
  // Either name left over would mean that the exchange stopped halfway.
  EXPECT_FALSE(fs::exists(models() / (v2().file + ".next")));
  EXPECT_FALSE(fs::exists(models() / (v2().file + ".next.sha256")));
}

TEST_F(CliDownloadTest, Failures) {
  struct Case {
    std::string what;
    std::string name;        // the word typed
    const Served* file;
    std::string script;
    size_t requests;         // requests made in all
    // When this is empty only the number of retry lines is checked, as in the case whose reasons
    // differ from one try to the next.
    std::string retry_line;  // each "(trying again)" line, without its ending
    size_t retries;
    std::string err;         // the last line, after "vesmer-cli: "
    size_t part;             // bytes left in the part file (0: none there)
  };
  const std::string v2_url = url(v2()), spk_url = url(speakers());
  const std::string busy = host() + " isn't answering (503 Service Unavailable; GET " + v2_url + ")";
  const std::string advice_v2 =
      "\n5 tries in a row failed; `vesmer-cli download parakeet-tdt-0.6b-v2` again goes on from where this stopped";
  // The server's "wrong" action has to deliver the file with its first byte inverted: the message
  // quotes the digest of what arrived, and this works out the same digest here.
  const std::string wrong_digest = digest_of([&] {
    std::string b = v2().bytes;
    b[0] = static_cast<char>(b[0] ^ 0xFF);
    return b;
  }());
  // A wrong digest, a 404 and too many bytes end the run at the first request, as another try
  // would not help; server errors get five tries, so four retry lines. In the case with a cut, two
  // 503 answers are forgotten once 100000 bytes arrive. The cut try counts as the first of a new
  // five and the four 503 answers after it complete them: 7 requests and 6 retry lines.
  const Case cases[] = {
      {"damaged", "v2", &v2(), R"(["wrong"])", 1, "", 0,
       "The download was damaged (SHA-256 " + wrong_digest + "; expected " + v2().sha256 + ")", 0},
      {"not found", "v2", &v2(), R"(["status:404"])", 1, "", 0,
       "Model not found (404 Not Found; GET " + v2_url + ")", 0},
      {"too much", "v2", &v2(), R"(["extra"])", 1, "", 0,
       host() + " sent too much (more than 700000 bytes; GET " + v2_url + ")", 0},
      {"five failures in a row", "v2", &v2(), R"(["status:503", "status:503", "status:503", "status:503", "status:503"])",
       5, busy, 4, busy + advice_v2, 0},
      {"a try with bytes starts a new count", "v2", &v2(),
       R"(["status:503", "status:503", "cut:100000", "status:503", "status:503", "status:503", "status:503"])",
       7, "", 6, busy.substr(0, busy.find(" (")) + " (503 Service Unavailable; GET " + v2_url +
                        "; Range: bytes=100000-)" + advice_v2,
       100000},
      {"speaker model named in capitals", "Nemotron-3-Diarization", &speakers(),
       R"(["status:500", "status:500", "status:500", "status:500", "status:500"])", 5,
       host() + " isn't answering (500 Internal Server Error; GET " + spk_url + ")", 4,
       host() + " isn't answering (500 Internal Server Error; GET " + spk_url + ")" +
           "\n5 tries in a row failed; `vesmer-cli download nemotron-3-diarization` again goes on from where this stopped",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    server().clear_log();
    server().script("{\"" + c.file->url_path() + "\": " + c.script + "}");
    Outcome r = run({c.name});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(requests().size(), c.requests);
    EXPECT_EQ(count(r.err, " (trying again)\n"), c.retries) << r.err;
    if (!c.retry_line.empty()) {
      // Counting the full line, reason included, and getting the same number as above shows that
      // each retry gave this reason.
      EXPECT_EQ(count(r.err, c.retry_line + " (trying again)\n"), c.retries) << r.err;
    }
    // Retry lines don't carry the program's name, so its first appearance starts the final
    // message. That message may run over two lines, and comparing up to the end of the text shows
    // that nothing follows it.
    const size_t last = r.err.find("vesmer-cli: ");
    ASSERT_NE(last, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(last), "vesmer-cli: " + c.err + "\n");
    EXPECT_FALSE(fs::exists(models() / c.file->file));
    const fs::path part = models() / (c.file->file + ".part");
    if (c.part) {
      EXPECT_EQ(slurp(part), c.file->bytes.substr(0, c.part));
    } else {
      // An empty part file is accepted as well as none, since a try that got no bytes may have
      // opened it already.
      EXPECT_TRUE(!fs::exists(part) || fs::file_size(part) == 0);
    }
    EXPECT_FALSE(fs::exists(settings()));
  }
}

TEST_F(CliDownloadTest, FolderProblems) {
  // A folder can't be made below a plain file, so the system answers with "Not a directory", and
  // the message has to pass that on with the full path.
  spit(tmp.path() / "plain", "a file");
  Outcome r = run({"v2", "--to", (tmp.path() / "plain" / "sub").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vesmer-cli: couldn't make " + (tmp.path() / "plain" / "sub").string() +
                       ": Not a directory (os error 20)\n");

  // A full disk ends the job at once.
  SmallDisk disk(600000);
  VS_NEED_MOUNTED(disk);
  r = run({"v2", "--to", disk.path().string()});
  EXPECT_EQ(r.code, 1);
  // Only the start of the message is compared; the figures in the brackets depend on the disk.
  EXPECT_NE(r.err.find("vesmer-cli: Not enough disk space ("), std::string::npos) << r.err;
}

TEST_F(CliDownloadTest, ProgressOnATerminal) {
  // One cut produces the single retry line that the checks below expect, and with it the only line
  // end in the output.
  server().script("{\"" + v2().url_path() + "\": [\"cut:250000\"]}");
  Outcome r = run({"v2"}, true);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, (models() / v2().file).string() + "\n");
  const std::string blank = "\r" + std::string(79, ' ') + "\r";
  // Each report begins with a carriage return and is padded to 79 columns, so a shorter text
  // covers a longer one before it. The text must not exceed 79 characters, or the unsigned
  // subtraction wraps round.
  auto line = [](const std::string& text) { return "\r" + text + std::string(79 - text.size(), ' '); };
  // The first report, the retry line over a cleared line, the check, the end.
  EXPECT_EQ(r.err.rfind(line("downloading parakeet-tdt-0.6b-v2: 0 of 0 MB"), 0), 0u) << r.err;
  const size_t retry = r.err.find(blank + "Connection lost (");
  ASSERT_NE(retry, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" (trying again)\n", retry), std::string::npos);
  EXPECT_NE(r.err.find(line("checking parakeet-tdt-0.6b-v2: 0 of 0 MB")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(line("done parakeet-tdt-0.6b-v2: 0 of 0 MB") + blank), std::string::npos) << r.err;
  // The run ends by wiping its progress line, so that whatever is printed next starts on a clean
  // row.
  EXPECT_TRUE(r.err.ends_with(blank)) << r.err;
  EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
}

// A process id that no process has: a child that has ended and been reaped.
pid_t dead_pid() {
  pid_t pid = fork();
  // _exit skips the exit handlers and buffered output that the child shares with the test program.
  // Waiting for it then frees the id.
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Files and folders set up the way a user's machine, another program or an
// earlier crash can leave them. Nothing the user had may be lost or changed,
// and every refusal says why.
TEST_F(CliDownloadTest, OutputNamingAnotherFile) {
  // A tiny model and a second of tone, for the cases that transcribe.
  const fs::path model = tmp.path() / "tiny.vsf";
  const fs::path wav = tmp.path() / "tone.wav";
  ASSERT_TRUE(vesmer::test::run("/usr/bin/python3 '" + std::string(vesmer::test::paths::source) +
                                "/tools/vsf_writer.py' --preset tiny --seed 11 --token-rate 6 -o '" + model.string() +
                                "' >/dev/null"));
  ASSERT_TRUE(vesmer::test::run("sox -n -r 16000 -c 1 -b 16 '" + wav.string() + "' synth 1 sine 440 vol 0.5"));
  // Read before any case runs, so that a case which damaged a file is compared with the original
  // bytes.
  const std::string model_bytes = slurp(model), wav_bytes = slurp(wav);
  const fs::path a = tmp.path() / "a.wav", out = tmp.path() / "out.txt";
  // The message names the path given to -o, even when the input was given under another of its
  // names.
  const auto refused = [&](const std::string& what) {
    return "vesmer-cli: -o " + a.string() + " is " + what + "; name another output\n";
  };
  const HostileCase cases[] = {
      {"-o naming the input refuses and leaves it whole", [&] { fs::copy_file(wav, a); },
       {"-m", model.string(), a.string(), "-o", a.string()}, 1, refused("the file being transcribed"),
       [&] { EXPECT_EQ(slurp(a), wav_bytes); }},
      {"-o naming the input by another of its names",
       [&] {
         // Two hard links are one file under two paths, so comparing the path texts would miss
         // that the output is the input. Writing to a.wav would destroy what is about to be read.
         fs::copy_file(wav, a);
         fs::create_hard_link(a, tmp.path() / "same.wav");
       },
       {"-m", model.string(), (tmp.path() / "same.wav").string(), "-o", a.string()}, 1,
       refused("the file being transcribed"), [&] { EXPECT_EQ(slurp(a), wav_bytes); }},
      {"-o naming the model refuses and leaves it whole", [&] { fs::copy_file(model, a); },
       {"-m", a.string(), wav.string(), "-o", a.string()}, 1, refused("the model file"),
       [&] { EXPECT_EQ(slurp(a), model_bytes); }},
      {"-o over a file writes that file in place: its other names read the new text",
       [&] {
         // Both names lead to the same file. Had the output been written to a new file and renamed
         // over out.txt, kept.txt would still read "old"; finding the same text in both shows that
         // the file itself was written.
         spit(out, "old");
         fs::create_hard_link(out, tmp.path() / "kept.txt");
       },
       {"-q", "-m", model.string(), wav.string(), "-o", out.string()}, 0, "",
       [&] {
         EXPECT_NE(slurp(out), "old");
         EXPECT_EQ(slurp(tmp.path() / "kept.txt"), slurp(out));
         for (const auto& e : fs::directory_iterator(tmp.path()))
           EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
       }},
  };
  check_hostile(cases);
}

TEST_F(CliDownloadTest, HostileModelFolders) {
  const std::string pid = std::to_string(dead_pid());
  // Shared by the setup that takes the lock and the check that gives it up, so it lives outside
  // both.
  int held = -1;  // a part file this process holds, as another download would
  const HostileCase cases[] = {
      {"temporary files of a killed writer are cleared",
       [&] {
         // The temporary names end in a process id and a number. Those with the id of a dead
         // process are cleared; "x" is not a process id, so notes.tmp-x-1 belongs to someone else
         // and must stay.
         fs::create_directories(models());
         spit(data() / ("settings.json.tmp-" + pid + "-0"), "{");
         spit(models() / (v2().file + ".sha256.tmp-" + pid + "-7"), "0");
         spit(models() / "notes.tmp-x-1", "not ours");
       },
       {"download", "v2"}, 0, "",
       [&] {
         EXPECT_FALSE(fs::exists(data() / ("settings.json.tmp-" + pid + "-0")));
         EXPECT_FALSE(fs::exists(models() / (v2().file + ".sha256.tmp-" + pid + "-7")));
         EXPECT_TRUE(fs::exists(models() / "notes.tmp-x-1"));
       }},
      {"a part file that is a link is never written through",
       [&] {
         fs::create_directories(models());
         spit(tmp.path() / "precious", "mine");
         fs::create_symlink(tmp.path() / "precious", models() / (v2().file + ".part"));
       },
       {"download", "v2"}, 1,
       "vesmer-cli: Couldn't save the model (a symbolic link stands where the download goes, and "
       "downloads never follow one; " + (models() / (v2().file + ".part")).string() + ")\n",
       [&] {
         EXPECT_EQ(slurp(tmp.path() / "precious"), "mine");
         EXPECT_TRUE(requests().empty());
       }},
      {"a part file another download holds is left to it",
       [&] {
         fs::create_directories(models());
         spit(models() / (v2().file + ".part"), v2().bytes.substr(0, 1000));
         held = open((models() / (v2().file + ".part")).c_str(), O_RDWR);
         // A flock lock belongs to the open file, so the child's own open of the same path meets
         // it as a stranger's. It has to be held until the program has ended, which is why the
         // check closes it and not the setup.
         flock(held, LOCK_EX);
       },
       {"download", "v2"}, 1,
       "vesmer-cli: parakeet-tdt-0.6b-v2 is already being downloaded by another program (into " +
           (models() / (v2().file + ".part")).string() +
           "); this one stops so the two don't write the same file\n",
       [&] {
         close(held);
         EXPECT_EQ(slurp(models() / (v2().file + ".part")), v2().bytes.substr(0, 1000));
         EXPECT_TRUE(requests().empty());
         EXPECT_FALSE(fs::exists(models() / v2().file));
       }},
      {"a model of the right size without a marker is checked, and replaced",
       [&] {
         fs::create_directories(models());
         // Random bytes of exactly the right length: the size agrees with the catalog, so only
         // reading the file and comparing digests can tell that it is wrong.
         spit(models() / v2().file, random_bytes(v2().bytes.size(), 99));
       },
       {"download", "v2"}, 0, "",
       [&] {
         EXPECT_EQ(slurp(models() / v2().file), v2().bytes);
         EXPECT_EQ(slurp(models() / (v2().file + ".sha256")), v2().sha256 + "\n");
       }},
      {"a speaker model of the right size without a marker likewise",
       [&] {
         fs::create_directories(models());
         spit(models() / speakers().file, random_bytes(speakers().bytes.size(), 98));
       },
       {"download", "nemotron-3-diarization"}, 0, "",
       [&] { EXPECT_EQ(slurp(models() / speakers().file), speakers().bytes); }},
      {"an unreadable settings file is kept aside before the new one is written",
       [&] {
         fs::create_directories(data());
         // The broken text names v3. If the program had taken that choice from it, v3 would have
         // stayed chosen; the check therefore expects v2.
         spit(settings(), "{\"model\": \"parakeet-tdt-0.6b-v3\", oops");
       },
       {"download", "v2"}, 0, "",
       [&] {
         EXPECT_EQ(slurp(data() / "settings.json.bad"), "{\"model\": \"parakeet-tdt-0.6b-v3\", oops");
         EXPECT_EQ(nlohmann::json::parse(slurp(settings()))["model"], v2().name);
       }},
      {"a settings file too large to be ours is not read, and kept aside",
       [&] {
         fs::create_directories(data());
         // This is valid JSON with 2 MiB of padding, so nothing but its size can make the program
         // refuse it. Had it been read, its v3 would have remained the chosen model.
         spit(settings(), "{\"model\": \"parakeet-tdt-0.6b-v3\", \"pad\": \"" + std::string(2 << 20, 'x') + "\"}");
       },
       {"download", "v2"}, 0, "",
       [&] {
         EXPECT_GT(fs::file_size(data() / "settings.json.bad"), 2u << 20);
         EXPECT_EQ(nlohmann::json::parse(slurp(settings()))["model"], v2().name);
       }},
      {"a settings file that is a folder: the model is in place and the message says what to do",
       [&] { fs::create_directories(settings()); },
       {"download", "v2"}, 1,
       "vesmer-cli: parakeet-tdt-0.6b-v2 is downloaded, but the app could not be set to use it: " +
           settings().string() +
           " is a folder where the app keeps its settings file; move it away and `vesmer-cli download "
           "parakeet-tdt-0.6b-v2` sets it\n",
       [&] {
         EXPECT_EQ(slurp(models() / v2().file), v2().bytes);
         EXPECT_TRUE(fs::is_directory(settings()));
       }},
      {"a settings file that is a named pipe is read as unreadable and kept aside",
       [&] {
         fs::create_directories(data());
         // Opening a pipe for reading normally blocks until something writes to it, and nothing
         // here does, so a plain open would hang the run. A failed ASSERT here leaves just this
         // lambda; the case still goes on.
         ASSERT_EQ(mkfifo(settings().c_str(), 0600), 0);
       },
       {"download", "v2"}, 0, "",
       [&] {
         // Looks at the file's type without opening it. The pipe itself must have been moved
         // aside, not a copy of its contents.
         EXPECT_TRUE(fs::is_fifo(fs::symlink_status(data() / "settings.json.bad")));
         EXPECT_EQ(nlohmann::json::parse(slurp(settings()))["model"], v2().name);
       }},
      {"a marker that is a named pipe reads as no marker: the file is checked",
       [&] {
         fs::create_directories(models());
         spit(models() / v2().file, v2().bytes);
         // The model is whole, but its marker can't be read as a file. The models command has to
         // get past the pipe without waiting on it and finish with exit code 0.
         ASSERT_EQ(mkfifo((models() / (v2().file + ".sha256")).c_str(), 0600), 0);
       },
       {"models"}, 0, "",
       [&] { EXPECT_TRUE(requests().empty()); }},
  };
  check_hostile(cases);
}

}  // namespace
