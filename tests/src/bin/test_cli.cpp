// The console program run as a user runs it: a child process with its own
// data folder, its output and exit code looked at whole.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/vsf_image.h"
#include "strings/problem.h"
#include "support/answered.h"
#include "support/child.h"
#include "support/paths.h"
#include "support/sanitized.h"
#include "support/temp_dir.h"
#include "transcribe/engine.h"
#include "vesmer/data.h"

namespace fs = std::filesystem;
using vesmer::test::slurp;
using vesmer::test::spit;
using vesmer::test::TempDir;

namespace {

using Outcome = vesmer::test::Ran;
using vesmer::test::Answer;

class CliTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path data() const { return tmp.path() / "data" / "org.vesmer.Vesmer"; }
  fs::path models() const { return data() / "models"; }

  // `before` goes ahead of the program: a command that runs it, such as prlimit. `answers`
  // are the system calls the kernel answers in the program's place.
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
              const std::vector<std::string>& before = {}, const std::vector<Answer>& answers = {}) {
    std::vector<std::string> argv(before);
    argv.push_back(vesmer::test::paths::cli);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"XDG_DATA_HOME=" + (tmp.path() / "data").string(),
                                 "HOME=" + tmp.path().string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    if (!answers.empty()) return vesmer::test::run_answered(argv, env, tmp.path(), answers);
    return vesmer::test::run_program(argv, env, tmp.path());
  }
};

const std::string& usage() {
  static const std::string text = slurp(fs::path(vesmer::test::paths::source) / "tests/src/bin/usage.txt");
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

// Names and paths the program did not make are shown with their control
// characters escaped, as file names are: nothing the user gave steers the terminal.
TEST_F(CliTest, NamesInMessagesAreEscaped) {
  const std::string esc = "\x1b[31m";
  const std::string shown = "\\x1b[31m";
  fs::create_directories(tmp.path() / "empty");
  spit(tmp.path() / "file", "x");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-m", "/x" + esc + ".vsf", "a.wav"}, "no model /x" + shown + ".vsf (vesmer-cli models shows the list)"},
      {{"-m", "a\nb\tc\xc2\x9b", "a.wav"}, "no model a\\nb\\tc\\u009b (vesmer-cli models shows the list)"},
      {{"a.wav", "--x" + esc}, "no option --x" + shown + "\n" + usage()},
      {{"-f", "t" + esc, "a.wav"}, "no format t" + shown + ": txt, md, srt, vtt or json"},
      {{"download", "v2" + esc}, "no model v2" + shown + " (vesmer-cli models shows the list)"},
      {{"download", "--to", (tmp.path() / "file" / ("d" + esc)).string(), "parakeet-tdt-0.6b-v2"},
       "couldn't make " + (tmp.path() / "file").string() + "/d" + shown + ": Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, "vesmer-cli: " + c.err + "\n");
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  }
  // The own model file of the settings, in the models table.
  fs::create_directories(data());
  const fs::path own = tmp.path() / ("own" + esc + ".vsf");
  spit(own, "model");
  spit(data() / "settings.json", "{\"model\": null, \"model_file\": " + nlohmann::json(own.string()).dump() + "}");
  Outcome r = run({"models"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("own" + shown + ".vsf  in use\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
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

// Transcription and bench on a tiny written model and speech made by espeak-ng.

const char* kModel = "--preset tiny --seed 11 --token-rate 6";
const char* kDiarizer = "--arch sortformer --preset micro --seed 1 --set stack=8";

// Spoken sentences as WAV files, made once per test process.
fs::path speech(const std::string& name, const std::string& text) {
  static TempDir dir;
  fs::path wav = dir.path() / (name + ".wav");
  if (!fs::exists(wav)) {
    std::string cmd = "espeak-ng -v en -s 170 -w '" + wav.string() + "' '" + text + "'";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return wav;
}

fs::path first_wav() { return speech("first", "The quick brown fox jumps over the lazy dog. She sells sea shells."); }
fs::path second_wav() { return speech("second", "A journey of a thousand miles begins with a single step."); }
fs::path long_wav() {
  return speech("long",
                "The quick brown fox jumps over the lazy dog. She sells sea shells. A journey of a thousand "
                "miles begins with a single step. Every cloud has a silver lining, and every road a turning.");
}

class TranscribeTest : public CliTest {
 protected:
  std::string model = vsf::writer_file(kModel);
  void SetUp() override {
    ASSERT_FALSE(model.empty());
    ASSERT_FALSE(first_wav().empty());
    ASSERT_FALSE(second_wav().empty());
  }
  // A copy of a clip under another path in the test's folder.
  fs::path copy(const fs::path& from, const std::string& to) {
    fs::path p = tmp.path() / to;
    fs::create_directories(p.parent_path());
    fs::copy_file(from, p, fs::copy_options::overwrite_existing);
    return p;
  }
  Outcome cli(std::vector<std::string> args, const std::vector<Answer>& answers = {},
              const std::vector<std::string>& before = {}) {
    const bool bench = !args.empty() && args[0] == "bench";
    args.insert(args.begin() + (bench ? 1 : 0), {"-m", model, "-t", "2"});
    return run(args, {}, before, answers);
  }
};

std::string not_found_line() {
  return vesmer::problem_line(vesmer::decode_problem(vesmer::decode_failed("decode.not_found")));
}

TEST_F(TranscribeTest, EveryFormatToStandardOutputAndToAFile) {
  fs::path a = copy(first_wav(), "a.wav");
  for (std::string format : {"txt", "md", "srt", "vtt", "json"}) {
    Outcome r = cli({"-f", format, a.string()});
    ASSERT_EQ(r.code, 0) << format << r.err;
    EXPECT_EQ(r.err, "") << format;  // not a terminal: no progress, and no path line
    ASSERT_FALSE(r.out.empty()) << format;
    // The same bytes go to a named file, which replaces what was there.
    fs::path to = tmp.path() / ("out." + format);
    spit(to, std::string(100000, 'x'));
    Outcome f = cli({"--" + format, a.string(), "-o", to.string()});
    ASSERT_EQ(f.code, 0) << f.err;
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "a.wav: " + to.string() + "\n");
    EXPECT_EQ(slurp(to), r.out) << format;
    if (format == "md") {
      EXPECT_EQ(r.out.rfind("# a.wav\n\n", 0), 0u);
    }
    if (format == "srt") {
      EXPECT_EQ(r.out.rfind("1\n00:00:", 0), 0u) << r.out;
    }
    if (format == "vtt") {
      EXPECT_EQ(r.out.rfind("WEBVTT\n\n", 0), 0u) << r.out;
    }
    if (format == "json") {
      auto doc = nlohmann::ordered_json::parse(r.out);
      EXPECT_EQ(doc["format"], "vesmer/1");
      EXPECT_EQ(doc["file"], "a.wav");
      ASSERT_TRUE(doc.contains("chunks"));
      ASSERT_FALSE(doc["chunks"].empty());
      uint64_t words = 0, first = 0;
      for (const auto& c : doc["chunks"]) {
        EXPECT_EQ(c["first_word"], first);
        first += c["words"].get<uint64_t>();
      }
      for (const auto& s : doc["segments"]) words += s["words"].size();
      EXPECT_EQ(first, words);
      EXPECT_TRUE(doc["chunks"].back()["gap"].is_null());
      EXPECT_FALSE(doc.contains("diarizer"));
    }
  }
  // With times each txt line starts with its clock time.
  Outcome t = cli({"--times", a.string()});
  ASSERT_EQ(t.code, 0);
  EXPECT_EQ(t.out.rfind("00:00:0", 0), 0u) << t.out;
}

TEST_F(TranscribeTest, SeveralFilesBesideTheirInputsOrIntoAFolder) {
  fs::path a = copy(first_wav(), "in/a.wav");
  fs::path b = copy(second_wav(), "in/a.WAV");
  Outcome one = cli({a.string()});
  ASSERT_EQ(one.code, 0);

  Outcome r = cli({a.string(), b.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "a.wav: " + (tmp.path() / "in/a.txt").string() + "\na.WAV: " +
                       (tmp.path() / "in/a (2).txt").string() + "\n");
  EXPECT_EQ(slurp(tmp.path() / "in/a.txt"), one.out);
  // Nothing beside the inputs is ever replaced, and -q says nothing.
  r = cli({"-q", a.string(), b.string()});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(tmp.path() / "in/a (3).txt"));
  EXPECT_TRUE(fs::exists(tmp.path() / "in/a (4).txt"));

  // A folder that does not exist yet is made; an existing one or a trailing
  // slash takes even a single file.
  fs::path out = tmp.path() / "new/deeper";
  r = cli({"-f", "srt", a.string(), b.string(), "-o", out.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(out / "a.srt"));
  EXPECT_TRUE(fs::exists(out / "a (2).srt"));
  r = cli({a.string(), "-o", out.string()});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(slurp(out / "a.txt"), one.out);
  r = cli({a.string(), "-o", (tmp.path() / "slash").string() + "/"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(slurp(tmp.path() / "slash/a.txt"), one.out);
}

TEST_F(TranscribeTest, AFailedFileBetweenGoodOnes) {
  fs::path a = copy(first_wav(), "a.wav");
  fs::path b = copy(second_wav(), "b.wav");
  fs::path bad = tmp.path() / "broken.wav";
  spit(bad, "RIFF....WAVEnot really");
  fs::path missing = tmp.path() / "missing.mp3";
  Outcome r = cli({a.string(), missing.string(), bad.string(), b.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(fs::exists(tmp.path() / "a.txt"));
  EXPECT_TRUE(fs::exists(tmp.path() / "b.txt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing.txt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "broken.txt"));
  EXPECT_EQ(r.err.find("a.wav: " + (tmp.path() / "a.txt").string() + "\nvesmer-cli: missing.mp3: " +
                       not_found_line() + "\nvesmer-cli: broken.wav: "),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("\nb.wav: " + (tmp.path() / "b.txt").string() + "\n"), std::string::npos);

  // One unwritable target fails that file only.
  r = cli({a.string(), "-o", (tmp.path() / "no/such/dir/x.txt").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vesmer-cli: a.wav: couldn't write " + (tmp.path() / "no/such/dir/x.txt").string() +
                       ": No such file or directory (os error 2)\n");
  // So does a folder target where no file can be made, with the error number too.
  spit(tmp.path() / "plain.txt", "x");
  r = cli({a.string(), b.string(), "-o", (tmp.path() / "plain.txt").string() + "/"});
  EXPECT_EQ(r.code, 1);
  for (const char* name : {"a", "b"})
    EXPECT_NE(r.err.find(std::string("vesmer-cli: ") + name + ".wav: couldn't write " +
                         (tmp.path() / "plain.txt" / name).string() + ".txt: Not a directory (os error 20)\n"),
              std::string::npos)
        << r.err;
}

// -o naming a named pipe, a device or a link to one writes into it, as a shell's
// redirection would: the thing there is never replaced by a file of ours.
TEST_F(TranscribeTest, OutputIntoWhatIsNoRegularFile) {
  fs::path a = copy(first_wav(), "a.wav");
  Outcome plain = cli({a.string()});
  ASSERT_EQ(plain.code, 0);
  auto kind = [](const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0u;
  };
  const fs::path pipe = tmp.path() / "pipe", link = tmp.path() / "to-pipe", null = tmp.path() / "null";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink(pipe, link);
  for (const fs::path& to : {pipe, link}) {
    // Held open for writing here too, so the reader's open never waits and its read ends
    // once this end is closed after the run.
    const int held = ::open(pipe.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    std::string got;
    std::thread reader([&] { got = slurp(pipe); });
    Outcome r = cli({a.string(), "-o", to.string()});
    ::close(held);
    reader.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(got, plain.out) << to;
    EXPECT_EQ(kind(pipe), (unsigned)S_IFIFO);
    EXPECT_EQ(kind(link), (unsigned)S_IFLNK);
  }
  // A stand-in for /dev/null, where the device numbers may be used.
  if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    Outcome r = cli({a.string(), "-o", null.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(kind(null), (unsigned)S_IFCHR);
  }
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// What stands where an input was named says what it is and what to do.
TEST_F(TranscribeTest, InputsThatAreNoFilesSayWhatTheyAre) {
  const fs::path pipe = tmp.path() / "pipe.wav", folder = tmp.path() / "clips";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  fs::create_directories(folder);
  auto line = [](const std::string& name, const std::string& detail) {
    return "vesmer-cli: " + name + ": " +
           vesmer::problem_line(vesmer::decode_problem(vesmer::decode_failed("decode.not_media", detail))) + "\n";
  };
  const struct {
    std::string arg, err;
  } cases[] = {
      {pipe.string(), line("pipe.wav", "a named pipe: save what comes through it to a file and give that")},
      {"/dev/zero", line("zero", "a device: save the recording to a file and give that")},
      {folder.string(), line("clips", "a folder: give the audio or video files in it")},
      {(tmp.path() / "gone.wav").string(), "vesmer-cli: gone.wav: " + not_found_line() + "\n"},
  };
  for (const auto& c : cases) {
    Outcome r = cli({"-q", c.arg});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// An output replaced by -o keeps its permissions: a private transcript stays private.
TEST_F(TranscribeTest, ReplacedOutputKeepsItsMode) {
  const fs::path a = copy(first_wav(), "a.wav"), out = tmp.path() / "p.txt";
  for (mode_t mode : {0600, 0640, 0604}) {
    spit(out, "old");
    ASSERT_EQ(chmod(out.c_str(), mode), 0);
    Outcome r = cli({"-q", a.string(), "-o", out.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    struct stat st{};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_NE(slurp(out), "old");
  }
}

// A folder that takes no new entries (nor loses any) while its files stay writable: the
// immutable flag, which binds root too. Not usable where the file system has no such flag.
class ClosedFolder {
 public:
  explicit ClosedFolder(const fs::path& at) : path_(at) { usable_ = set(true); }
  ~ClosedFolder() {
    if (usable_) set(false);
  }
  bool usable() const { return usable_; }

 private:
  bool set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  fs::path path_;
  bool usable_ = false;
};

// A file -o names, for the tests of how a file there is written.
struct OutputCase {
  const char* what;
  std::string out;    // under the test's folder
  std::string other;  // a hard link to it made before, or empty
  bool closed;        // its folder takes no new entries
};

// Closes the folder of `out` in `held` where the case asks for it; false when the
// file system here cannot, and the case is skipped.
bool close_for(const OutputCase& c, const fs::path& out, std::optional<ClosedFolder>& held) {
  if (!c.closed) return true;
  held.emplace(out.parent_path());
  if (held->usable()) return true;
  std::printf("skipped: the file system here has no immutable folders\n");
  return false;
}

// -o naming a file that has other hard links, or is in a folder that takes no new entries, writes
// that file in place, as a shell's redirection does: its other hard links read the new text, and
// it keeps its inode and mode; a writable file in a folder that takes no new entries is written
// too. A new file is written beside and renamed in, and nothing else is left in its folder.
TEST_F(TranscribeTest, OutputOverAnExistingFileIsWrittenInPlace) {
  const fs::path a = copy(first_wav(), "a.wav");
  const Outcome plain = cli({a.string()});
  ASSERT_EQ(plain.code, 0) << plain.err;
  const std::string old_text(100000, 'x');
  const OutputCase cases[] = {
      {"a file with another hard link", "linked/out.txt", "linked/other name.txt", false},
      {"a file in a folder that takes no new entries", "closed/out.txt", "", true},
      {"a new file", "new/out.txt", "", false},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = tmp.path() / c.out;
    fs::create_directories(out.parent_path());
    struct stat before{};
    if (std::string(c.what) != "a new file") {
      spit(out, old_text);
      ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
      ASSERT_EQ(::stat(out.c_str(), &before), 0);
    }
    if (!c.other.empty()) fs::create_hard_link(out, tmp.path() / c.other);
    std::optional<ClosedFolder> closed;
    if (!close_for(c, out, closed)) continue;
    const Outcome r = cli({"-q", a.string(), "-o", out.string()});
    closed.reset();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(out), plain.out);
    if (!c.other.empty()) {
      EXPECT_EQ(slurp(tmp.path() / c.other), plain.out);
    }
    struct stat after{};
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    if (before.st_ino) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode & 07777, 0640u);
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out.parent_path())) names.insert(e.path().filename().string());
    std::set<std::string> want = {out.filename().string()};
    if (!c.other.empty()) want.insert(fs::path(c.other).filename().string());
    EXPECT_EQ(names, want);
  }
}

// A small disk of its own, to be filled: a tmpfs of 64 KiB in a private mount namespace, where
// the process may make one; elsewhere the program's writes and reservations are answered with
// ENOSPC in its place.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    // Private first: the tmpfs must not show in the namespace the test was started in.
    real_ = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    if (real_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool real() const { return real_; }
  // Takes all the room that is left.
  void fill() {
    if (!real_) return;
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(512, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  // What the program meets in place of the full disk where there is none.
  std::vector<Answer> answers() const {
    if (real_) return {};
    return {{{SYS_write, SYS_pwrite64}, SECCOMP_RET_ERRNO | ENOSPC, 3}, {{SYS_fallocate}, SECCOMP_RET_ERRNO | ENOSPC}};
  }

 private:
  fs::path at_;
  bool real_ = false;
};

// -o over a file on a full disk fails with the system's words and leaves the old text whole,
// whichever way the file is written: beside it and renamed in (a file of one link), or in
// place once its new length is reserved (other hard links, a folder that takes no new entries).
TEST_F(TranscribeTest, OutputOnAFullDiskKeepsTheOldText) {
  const fs::path clip = copy(long_wav(), "long.wav");
  const Outcome plain = cli({"--json", clip.string()});
  ASSERT_EQ(plain.code, 0) << plain.err;
  ASSERT_GT(plain.out.size(), 4096u) << "the new text must need more room than the old text's page";
  std::string old_text;
  for (int i = 0; old_text.size() < 240; ++i) old_text += "old line " + std::to_string(i) + "\n";
  old_text.resize(240);

  const fs::path small = tmp.path() / "small";
  SmallDisk disk(small);
  if (!disk.real()) std::printf("no private mount namespace here: the program meets ENOSPC from the test\n");
  const OutputCase cases[] = {
      {"a file of one link", "one.txt", "", false},
      {"a file with another hard link", "linked.txt", "linked too.txt", false},
      {"a file in a folder that takes no new entries", "closed/out.txt", "", true},
  };
  for (const OutputCase& c : cases) {
    fs::create_directories((small / c.out).parent_path());
    spit(small / c.out, old_text);
    if (!c.other.empty()) fs::create_hard_link(small / c.out, small / c.other);
  }
  disk.fill();
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = small / c.out;
    std::optional<ClosedFolder> closed;
    if (!close_for(c, out, closed)) continue;
    const Outcome r = cli({"-q", "--json", clip.string(), "-o", out.string()}, disk.answers());
    closed.reset();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vesmer-cli: long.wav: couldn't write " + out.string() + ": " +
                         vesmer::os_error_text(ENOSPC) + "\n");
    EXPECT_EQ(slurp(out), old_text);
    if (!c.other.empty()) {
      EXPECT_EQ(slurp(small / c.other), old_text);
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(small))
    EXPECT_EQ(e.path().filename().string().find("vesmer-tmp"), std::string::npos) << e.path();
}

// -o over a file of one link writes the new text whole beside it and renames it in: the
// program killed at the flush or at the rename leaves the old text as it was, and the next run
// into the folder takes the dead run's temporary file away. The file replaced keeps its mode
// and owner; a link to it stays a link, and the file it leads to gets the text.
TEST_F(TranscribeTest, OutputKilledBeforeItsRenameKeepsTheOldText) {
  const fs::path a = copy(first_wav(), "a.wav");
  const Outcome plain = cli({a.string()});
  ASSERT_EQ(plain.code, 0) << plain.err;
  const std::string old_text = "the old text\n";
  const fs::path dir = tmp.path() / "kept";
  struct Way {
    const char* what;
    std::string named;  // what -o names
    std::string file;   // the file that holds the text
    uid_t owner;        // another user's, or 0 for the test's own
  } ways[] = {
      {"a file", "out.txt", "out.txt", 0},
      {"a link to a file", "link.txt", "real/out.txt", 0},
      {"a file of another user", "theirs.txt", "theirs.txt", 4321},
  };
  const struct {
    const char* what;
    std::vector<int> calls;
  } steps[] = {
      {"killed at the flush", {SYS_fsync, SYS_fdatasync}},
      {"killed at the rename", {SYS_rename, SYS_renameat, SYS_renameat2}},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.what);
    if (w.owner != 0 && ::geteuid() != 0) {
      std::printf("skipped: only root makes a file of another user\n");
      continue;
    }
    const fs::path named = dir / w.named, file = dir / w.file;
    fs::create_directories(file.parent_path());
    spit(file, old_text);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    if (w.owner != 0) {
      ASSERT_EQ(::chown(file.c_str(), w.owner, w.owner), 0);
    }
    if (named != file) fs::create_symlink(fs::path(w.file), named);
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::set<std::string> seen;  // temporary files the kills left
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      const Outcome r = cli({"-q", a.string(), "-o", named.string()}, {{step.calls, SECCOMP_RET_KILL_PROCESS}});
      EXPECT_EQ(r.code, -1) << r.err;
      EXPECT_EQ(slurp(file), old_text);
      // The whole new text was written beside it: the kill came between the steps.
      std::vector<std::string> beside;
      for (const auto& e : fs::directory_iterator(file.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind(file.filename().string() + ".vesmer-tmp-", 0) == 0 && !seen.contains(name)) {
          beside.push_back(slurp(e.path()));
          seen.insert(name);
        }
      }
      EXPECT_EQ(beside, std::vector<std::string>{plain.out});
    }
    // Another user's temporary file is theirs to take away: the program leaves it be.
    if (w.owner != 0)
      for (const std::string& name : seen) fs::remove(file.parent_path() / name);
    const Outcome r = cli({"-q", a.string(), "-o", named.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(file), plain.out);
    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (named != file) {
      EXPECT_TRUE(fs::is_symlink(named));
      EXPECT_EQ(fs::read_symlink(named), fs::path(w.file));
    }
  }
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".vesmer-tmp-") != std::string::npos) names.insert(e.path().string());
  EXPECT_EQ(names, (std::set<std::string>{})) << "a dead run's temporary file was left";
}

// -o at a loop of symbolic links is refused with the system's words, as a shell's redirection
// refuses it, and the links stay as they were.
TEST_F(TranscribeTest, OutputAtALoopOfLinksIsRefused) {
  const fs::path a = copy(first_wav(), "a.wav");
  const fs::path dir = tmp.path() / "loops";
  fs::create_directories(dir);
  fs::create_symlink("b", dir / "a");
  fs::create_symlink("a", dir / "b");
  fs::create_symlink("self", dir / "self");
  fs::create_symlink("round", dir / "round");
  const std::string names[] = {"a", "b", "self", "round/x.txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path out = dir / name;
    const Outcome r = cli({"-q", a.string(), "-o", out.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vesmer-cli: a.wav: couldn't write " + out.string() + ": " + vesmer::os_error_text(ELOOP) + "\n");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_TRUE(fs::is_symlink(e.symlink_status())) << e.path();
      left.insert(e.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"a", "b", "self", "round"}));
  }
  EXPECT_EQ(fs::read_symlink(dir / "a"), "b");
  EXPECT_EQ(fs::read_symlink(dir / "b"), "a");
}

// -o naming the program's own standard output writes to it as it is: standard output appended
// to a file (>> log) appends, whichever name reaches that file. So does standard error.
TEST_F(TranscribeTest, OutputNamingStandardOutputWritesToItAsItIs) {
  const fs::path a = copy(first_wav(), "a.wav");
  const Outcome plain = cli({a.string()});
  ASSERT_EQ(plain.code, 0) << plain.err;
  const fs::path log = tmp.path() / "log", other = tmp.path() / "log, another link";
  const struct {
    std::string out;
    std::string redirect;
  } cases[] = {
      {"/dev/stdout", ">>"}, {"/proc/self/fd/1", ">>"}, {log.string(), ">>"}, {other.string(), ">>"},
      {"/dev/stderr", "2>>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    spit(log, "earlier lines\n");
    fs::remove(other);
    fs::create_hard_link(log, other);
    const Outcome r = cli({"-q", a.string(), "-o", c.out}, {},
                          {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + c.redirect + "'" + log.string() + "'"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(log), "earlier lines\n" + plain.out);
  }
}

// A write that takes nothing and reports no error ends the write with a failure; asked again
// it would take nothing for good. Limited to a minute of processor time, so that a program
// that spins ends.
TEST_F(TranscribeTest, AWriteThatTakesNothingFails) {
  const fs::path a = copy(first_wav(), "a.wav");
  const std::string old_text = "the old text\n";
  const fs::path dir = tmp.path() / "out";
  fs::create_directories(dir);
  const struct {
    const char* what;
    std::string out;
    std::string other;  // a hard link made before, or empty
  } cases[] = {
      {"a new file", "new.txt", ""},
      {"a file of one link", "one.txt", ""},
      {"a file with another hard link", "linked.txt", "linked too.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / c.out;
    const bool existed = std::string(c.what) != "a new file";
    if (existed) spit(out, old_text);
    if (!c.other.empty()) fs::create_hard_link(out, dir / c.other);
    const Outcome r = cli({"-q", a.string(), "-o", out.string()}, {{{SYS_write}, SECCOMP_RET_ERRNO | 0, 3}},
                          {"/usr/bin/prlimit", "--cpu=60"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vesmer-cli: a.wav: couldn't write " + out.string() + ": " + vesmer::os_error_text(ENOSPC) + "\n");
    if (existed && c.other.empty()) {
      EXPECT_EQ(slurp(out), old_text);
    }
    if (!existed) {
      EXPECT_FALSE(fs::exists(out));
    }
  }
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find("vesmer-tmp"), std::string::npos) << e.path();
}

// A model path that names what is no file says what is there, as an input's does, for -m and
// --diarizer alike; a catalog word is still a catalog word where a folder has its name.
TEST_F(TranscribeTest, AModelPathThatIsNoFileSaysWhatItIs) {
  const fs::path a = copy(first_wav(), "a.wav");
  const fs::path folder = tmp.path() / "models here", pipe = tmp.path() / "model pipe";
  fs::create_directories(folder);
  fs::create_directories(tmp.path() / "v2");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-m", folder.string()}, folder.string() + ": a folder, not a model file"},
      {{"-m", pipe.string()}, pipe.string() + ": a named pipe, not a model file"},
      {{"-m", "/dev/null"}, "/dev/null: a device, not a model file"},
      {{"-m", model, "--diarizer", folder.string()}, folder.string() + ": a folder, not a model file"},
      {{"-m", model, "--diarizer", pipe.string()}, pipe.string() + ": a named pipe, not a model file"},
      {{"-m", "v2"}, "parakeet-tdt-0.6b-v2 isn't downloaded: vesmer-cli download parakeet-tdt-0.6b-v2"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-q", a.string()});
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, "vesmer-cli: " + c.err + "\n");
  }
}

TEST_F(TranscribeTest, Speakers) {
  fs::path a = copy(first_wav(), "a.wav");
  // Without the speaker model nothing is read.
  Outcome r = cli({"--speakers", a.string(), "-o", (tmp.path() / "x.txt").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "vesmer-cli: the speaker model isn't downloaded: vesmer-cli download "
            "nemotron-3-diarization downloads it, or name one with --diarizer\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "x.txt"));
  // A transcription model cannot tell speakers apart.
  r = cli({"--diarizer", model, a.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(" says what is said, not who speaks when\n"), std::string::npos) << r.err;

  // The diarizer in the data folder, or named: every turn labelled from Speaker 1.
  std::string dia = vsf::writer_file(kDiarizer);
  ASSERT_FALSE(dia.empty());
  fs::create_directories(models());
  fs::copy_file(dia, models() / "nemotron-3-diarization.vsf");
  r = cli({"--speakers", a.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Speaker 1: ", 0), 0u) << r.out;
  Outcome named = cli({"--diarizer", dia, "--json", a.string()});
  ASSERT_EQ(named.code, 0) << named.err;
  auto doc = nlohmann::ordered_json::parse(named.out);
  EXPECT_TRUE(doc.contains("diarizer"));
  ASSERT_TRUE(doc.contains("speakers"));
  EXPECT_EQ(doc["speakers"][0]["id"], 1);
  for (const auto& s : doc["segments"]) EXPECT_TRUE(s.contains("speaker"));
  // Nor does a speaker model transcribe; it is not taken for a lack of memory.
  r = run({"-m", dia, a.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(" tells who speaks when, not what is said\n"), std::string::npos) << r.err;
}

TEST_F(TranscribeTest, BenchWithReferences) {
  fs::path corpus = tmp.path() / "corpus";
  copy(first_wav(), "corpus/one.wav");
  copy(second_wav(), "corpus/two.wav");
  spit(corpus / "notes.txt", "not media");
  // The first file's reference is its own transcript; the second has none.
  Outcome t = cli({corpus / "one.wav"});
  ASSERT_EQ(t.code, 0);
  fs::path refs = tmp.path() / "refs";
  fs::create_directories(refs);
  std::string text = t.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  spit(refs / "one.txt", text);

  Outcome j = cli({"bench", "--json", "--ref", refs.string(), corpus.string()});
  ASSERT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.err, "");
  auto report = nlohmann::ordered_json::parse(j.out);
  EXPECT_EQ(report["vesmer_cli"], "0.9.8");
  EXPECT_EQ(report["encoder"], "CPU");
  EXPECT_EQ(report["threads"], 2);
  EXPECT_EQ(report["compiler"].get<std::string>().rfind("gcc ", 0), 0u);
  ASSERT_EQ(report["files"].size(), 2u);
  EXPECT_EQ(report["files"][0]["file"], "one.wav");
  EXPECT_EQ(report["files"][0]["reference"]["identical"], true);
  EXPECT_EQ(report["files"][0]["reference"]["word_errors"], 0);
  EXPECT_TRUE(report["files"][1]["reference"].is_null());
  EXPECT_EQ(report["reference"]["files"], 1);
  EXPECT_EQ(report["reference"]["identical"], 1);
  const std::string hash = report["files"][0]["transcript_sha256"];
  EXPECT_EQ(hash.size(), 64u);

  // One thread gives the same transcripts; a wrong reference is scored.
  spit(refs / "two.txt", "a journey of a thousand miles");
  Outcome one = run({"bench", "-m", model, "-t", "1", "--ref", refs.string(), corpus.string()});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out.rfind("vesmer-cli 0.9.8\nmodel    ", 0), 0u) << one.out;
  EXPECT_NE(one.out.find("\nthreads  1\n"), std::string::npos);
  EXPECT_NE(one.out.find("x  one.wav  identical\n"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("x  two.wav  WER "), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("x  all 2 files\n1 of 2 transcripts identical to their references; WER "),
            std::string::npos)
      << one.out;
  Outcome again = run({"bench", "-m", model, "-t", "1", "--json", (corpus / "one.wav").string()});
  ASSERT_EQ(again.code, 0);
  auto single = nlohmann::ordered_json::parse(again.out);
  EXPECT_EQ(single["files"][0]["transcript_sha256"], hash);
  EXPECT_FALSE(single["files"][0].contains("reference"));
  EXPECT_FALSE(single.contains("reference"));
  // More threads than the machine can run are cut to 4 per processor.
  Outcome many = run({"bench", "-m", model, "-t", "1000", "--json", (corpus / "one.wav").string()});
  ASSERT_EQ(many.code, 0) << many.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(many.out)["threads"], std::min(1000, vesmer::max_threads()));
}

TEST_F(TranscribeTest, BenchFailures) {
  fs::path empty = tmp.path() / "empty";
  fs::create_directories(empty);
  Outcome r = cli({"bench", empty.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vesmer-cli: no audio or video in " + empty.string() + "\n");

  // A missing file fails at its turn; the others still run.
  fs::path a = copy(first_wav(), "a.wav");
  r = cli({"bench", (tmp.path() / "gone.wav").string(), a.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vesmer-cli: gone.wav: " + not_found_line() + "\n");
  EXPECT_NE(r.out.find("x  a.wav\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x  all 1 file\n"), std::string::npos) << r.out;
  // Nothing succeeded: only the header.
  r = cli({"bench", (tmp.path() / "gone.wav").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.find("all "), std::string::npos);
  r = cli({"bench", "--json", (tmp.path() / "gone.wav").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");

  // A reference too far from its transcript to be aligned in the memory there is fails
  // that file with a message, and the bench reports the rest.
#ifdef VS_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory takes the address space";
#endif
  const fs::path noisy = tmp.path() / "noisy", far = tmp.path() / "far";
  fs::create_directories(far);
  copy(first_wav(), "noisy/speech.wav");
  ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 '" + (noisy / "noise.wav").string() +
                         "' synth 60 whitenoise vol 0.3").c_str()),
            0);
  std::string words;
  for (int i = 0; i < 700000; ++i) words += "w" + std::to_string(i) + " ";
  spit(far / "noise.txt", words);
  r = run({"bench", "-m", model, "-t", "2", "--ref", far.string(), noisy.string()}, {},
          {"/usr/bin/prlimit", "--as=400000000"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vesmer-cli: noise.wav: not enough memory to compare the transcript with " +
                       (far / "noise.txt").string() + "\n");
  EXPECT_NE(r.out.find("x  speech.wav  no reference\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x  all 1 file\n"), std::string::npos) << r.out;
}

// Output that cannot be written is a failure with the system's words, for a transcript
// and for the bench's report alike.
TEST_F(TranscribeTest, OutputThatCannotBeWrittenFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::path a = copy(first_wav(), "a.wav");
  const std::vector<std::string> into_full = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
  const std::string full = "No space left on device (os error 28)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-m", model, "-t", "2", a.string()}, "vesmer-cli: a.wav: " + full},
      {{"bench", "-m", model, "-t", "2", a.string()}, "vesmer-cli: " + full},
      {{"bench", "--json", "-m", model, "-t", "2", a.string()}, "vesmer-cli: " + full},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args, {}, into_full);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }
}

// A file named as the model is looked at by its header before it is read: files of
// gigabytes that are no model are refused at once by a process that could not hold them.
TEST_F(TranscribeTest, BigFilesThatAreNoModelAreRefusedByTheirHeader) {
#ifdef VS_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory takes the address space capped here";
#endif
  const fs::path video = tmp.path() / "x.vsf", noise = tmp.path() / "noise.vsf";
  spit(video, "");
  fs::resize_file(video, 10ull << 30);
  spit(noise, "\x8f\x13\xd2\x5a random bytes");
  fs::resize_file(noise, 1ull << 30);
  const struct {
    fs::path file;
    std::string sentence;
  } cases[] = {{video, "not a vesmer model file (magic 00000000)"},
               {noise, "not a vesmer model file (magic 5ad2138f)"}};
  for (const auto& c : cases) {
    Outcome r = run({"-q", "-m", c.file.string(), "a.wav"}, {}, {"/usr/bin/prlimit", "--as=400000000"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vesmer-cli: " + c.file.string() + ": " + c.sentence + "\n");
  }
}

// A model whose name is not UTF-8 is opened by its name's bytes: the file beside it that
// is named by the replacement text (here a speaker model) is never used in its place.
TEST_F(TranscribeTest, AModelNamedInLatin1) {
  fs::path a = copy(first_wav(), "a.wav");
  const fs::path latin1 = tmp.path() / "m\xe9.vsf";
  fs::copy_file(model, latin1);
  fs::copy_file(vsf::writer_file(kDiarizer), tmp.path() / "m\xef\xbf\xbd.vsf");
  Outcome plain = cli({a.string()});
  ASSERT_EQ(plain.code, 0) << plain.err;
  Outcome r = run({"-m", latin1.string(), "-t", "2", a.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, plain.out);
}

TEST_F(TranscribeTest, ProgressOnATerminalOnly) {
  fs::path a = copy(first_wav(), "a.wav");
  Outcome plain = cli({a.string()});
  ASSERT_EQ(plain.code, 0);
  // Under a pseudo-terminal (script(1)) standard error is a terminal; both
  // streams arrive in one, line feeds as CR LF.
  auto on_terminal = [&](const std::string& extra) {
    fs::path out = tmp.path() / "tty.out";
    std::string cmd = "XDG_DATA_HOME='" + (tmp.path() / "data").string() + "' script -qec \"'" +
                      vesmer::test::paths::cli + "' -m '" + model + "' -t 2 " + extra + " '" + a.string() +
                      "'\" /dev/null </dev/null >'" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return slurp(out);
  };
  auto line = [](std::string text) { return "\r" + text + std::string(79 - text.size(), ' '); };
  std::string transcript;
  for (char c : plain.out) transcript += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(on_terminal(""), line("a.wav: reading the audio") + line("a.wav: transcribing 100%") +
                                 line("") + "\r" + transcript);
  EXPECT_EQ(on_terminal("-q"), transcript);
}

}  // namespace
