// The console program run as a user runs it: a child process with its own
// data folder, its output and exit code looked at whole.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using vesmer::test::slurp;
using vesmer::test::spit;
using vesmer::test::TempDir;

namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

class CliTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path data() const { return tmp.path() / "data" / "org.vesmer.Vesmer"; }
  fs::path models() const { return data() / "models"; }

  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv{VS_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"XDG_DATA_HOME=" + (tmp.path() / "data").string(),
                                 "HOME=" + tmp.path().string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    fs::path out = tmp.path() / "stdout", err = tmp.path() / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    Outcome r;
    if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
};

const std::string& usage() {
  static const std::string text = slurp(fs::path(VS_SOURCE_DIR) / "tests/src/bin/usage.txt");
  return text;
}

TEST_F(CliTest, UsageAndVersion) {
  ASSERT_EQ(usage().size(), 1466u);
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-h"}, {"help"}, {"--help"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, usage());
    EXPECT_EQ(r.err, "");
  }
  Outcome v = run({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "vesmer-cli 0.9.8\n");
}

TEST_F(CliTest, BadCommandLines) {
  const std::string u = usage();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"bench"}, "no files given\n" + u},
      {{"a.wav", "--help"}, "no option --help\n" + u},
      {{"a.wav", "--version"}, "no option --version\n" + u},
      {{"--TXT", "a.wav"}, "no option --TXT\n" + u},
      {{"-f", "doc"}, "no format doc: txt, md, srt, vtt or json"},
      {{"-f", "DOC", "a.wav"}, "no format doc: txt, md, srt, vtt or json"},
      {{"-f", "ÄB", "a.wav"}, "no format äb: txt, md, srt, vtt or json"},
      {{"a.wav", "-m"}, "-m needs a value"},
      {{"a.wav", "--model"}, "--model needs a value"},
      {{"a.wav", "-t", "8x"}, "-t needs a number"},
      {{"a.wav", "-t", " 8"}, "-t needs a number"},
      {{"a.wav", "-t", "99999999999"}, "-t needs a number"},
      {{"a.wav", "--threads", "+-8"}, "--threads needs a number"},
      {{"a.wav", "-"}, "reads files, not standard input"},
      {{"a.wav", "--ref", "refs"}, "no option --ref\n" + u},
      {{"a.wav", "--to", "dir"}, "no option --to\n" + u},
      {{"-q"}, "no files given\n" + u},
      {{"-o", "-q"}, "no files given\n" + u},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, "vesmer-cli: " + c.err + "\n") << c.args[0];
  }
}

TEST_F(CliTest, AcceptedOptionsReachModelChoice) {
  // Every one of these parses; with nothing downloaded the run stops at the model.
  const std::string none =
      "vesmer-cli: no model yet: choose one in the app, or vesmer-cli download "
      "parakeet-tdt-0.6b-v2\n";
  std::vector<std::vector<std::string>> ok = {
      {"a.wav", "-f", "TXT"},       {"a.wav", "-t", "0"},         {"a.wav", "-t", "-2"},
      {"a.wav", "-t", "+8"},        {"a.wav", "--diarizer", "d"}, {"-o", "-q", "a.wav"},
      {""},                         {"Models"},                   {"bench", "--ref", "r", "x"},
      {"a.wav", "--json", "--cpu"}, {"a.wav", "--times", "--speakers", "-q"},
  };
  for (const auto& args : ok) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, none) << args[0];
  }
}

TEST_F(CliTest, ModelWords) {
  struct Case {
    std::string word, err;
  } cases[] = {
      {"English", "parakeet-tdt-0.6b-v2 isn't downloaded: vesmer-cli download parakeet-tdt-0.6b-v2"},
      {"MULTILINGUAL", "parakeet-tdt-0.6b-v3 isn't downloaded: vesmer-cli download parakeet-tdt-0.6b-v3"},
      {"v3", "parakeet-tdt-0.6b-v3 isn't downloaded: vesmer-cli download parakeet-tdt-0.6b-v3"},
      {"parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v2 isn't downloaded: vesmer-cli download parakeet-tdt-0.6b-v2"},
      {"V2", "no model V2 (vesmer-cli models shows the list)"},
      {"Parakeet-tdt-0.6b-v2", "no model Parakeet-tdt-0.6b-v2 (vesmer-cli models shows the list)"},
      {"missing/file.vsf", "no model missing/file.vsf (vesmer-cli models shows the list)"},
  };
  for (const Case& c : cases) {
    Outcome r = run({"-m", c.word, "a.wav"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vesmer-cli: " + c.err + "\n") << c.word;
  }
  // A file of the wrong size is an interrupted download, not a model.
  fs::create_directories(models());
  spit(models() / "parakeet-tdt-0.6b-v3.vsf", "short");
  Outcome r = run({"-m", "v3", "a.wav"});
  EXPECT_EQ(r.err, "vesmer-cli: parakeet-tdt-0.6b-v3 isn't downloaded: vesmer-cli download "
                   "parakeet-tdt-0.6b-v3\n");
}

std::string row(const std::string& name, const std::string& label, const std::string& about,
                const std::string& mb, const std::string& state) {
  auto pad = [](std::string s, size_t n) { return s.size() < n ? s + std::string(n - s.size(), ' ') : s; };
  return pad(name, 24) + pad(label, 14) + pad(about, 24) + std::string(4 - mb.size(), ' ') + mb +
         " MB  " + state + "\n";
}

TEST_F(CliTest, ModelsTable) {
  const std::string nothing =
      row("parakeet-tdt-0.6b-v2", "English", "English only", "624", "not downloaded") +
      row("parakeet-tdt-0.6b-v3", "Multilingual", "25 European languages", "648", "not downloaded") +
      row("nemotron-3-diarization", "Speakers", "for --speakers", "100", "not downloaded");
  Outcome r = run({"models", "extra", "words"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, nothing);

  // The settings choose a model whose file is missing; an own file is in use.
  fs::create_directories(data());
  fs::path own = tmp.path() / "own.vsf";
  spit(own, "model");
  spit(data() / "settings.json",
       "{\"model\": \"parakeet-tdt-0.6b-v2\", \"model_file\": \"" + own.string() + "\"}");
  r = run({"models"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, row("parakeet-tdt-0.6b-v2", "English", "English only", "624", "not downloaded") +
                       row("parakeet-tdt-0.6b-v3", "Multilingual", "25 European languages", "648",
                           "not downloaded") +
                       std::string("your own file           ") + own.string() + "  in use\n" +
                       row("nemotron-3-diarization", "Speakers", "for --speakers", "100",
                           "not downloaded"));
  // With no -m, the own file is the model: the run gets past model choice.
  r = run({"a.wav"});
  EXPECT_EQ(r.err.find("no model"), std::string::npos) << r.err;
}

}  // namespace
