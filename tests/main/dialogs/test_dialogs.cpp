// Pickers, saving, links, reveal, the window's menu and its remembered size, over the fake
// shell with scripted dialogs and real files.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "desktop_fixture.h"
#include "model/settings.h"
#include "pickers.h"
#include "shell/fake_shell.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "vesmer/files.h"
#include "window_integration.h"

namespace fs = std::filesystem;
using namespace vesmer;
using shell::DialogKind;
using shell::DialogResult;
using shell::FakeShell;
using shell::Json;
using test::slurp;
using test::spit;
using test::TempDir;
using test::threads_now;

namespace {

// Builds the answer a test queues for the fake shell's next dialog. `not_local` holds entries that
// have no local path, such as an sftp address. A dialog for which nothing was queued counts as
// cancelled, and several tests below rely on that.
DialogResult chose(std::vector<std::string> paths, std::vector<std::string> not_local = {}) {
  return DialogResult{false, std::move(paths), std::move(not_local)};
}

// Lists one level of a folder, without recursion. Comparing the whole set also catches a leftover
// temporary file, which a check for the expected names alone would miss. Being a set, it does not
// depend on directory order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The reply expected from a successful save_text. `beside` is true when the file went next to the
// media without a dialog, and false when the path came from the dialog.
Json saved(const fs::path& path, bool beside) { return Json{{"path", path.string()}, {"beside", beside}}; }

// A folder nothing can be written in, not even by root: a tmpfs mounted read-only. None when
// this process may not mount and is root (for whom permission bits stop nothing).
class ReadOnlyDir {
public:
  // Tries the mount first because it also binds root. The mode change is the fallback for an
  // ordinary user, and for root it is left out, since it would make the folder look guarded while
  // writes still succeed.
  explicit ReadOnlyDir(const fs::path& at) : path_(at) {
    fs::create_directories(at);
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
    if (!mounted_ && geteuid() != 0) chmod(at.c_str(), 0555);
  }
  // Unmounts before changing the mode: while the tmpfs covers the folder, chmod would reach the
  // mounted root and not the folder underneath. MNT_DETACH takes the mount out of the tree at once
  // even if something still has it open.
  ~ReadOnlyDir() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    chmod(path_.c_str(), 0755);
  }
  // False just for root without a mount. A test has to ask this before relying on the folder, and
  // skip when it is false.
  bool usable() const { return mounted_ || geteuid() != 0; }

private:
  fs::path path_;
  // Tells the destructor whether there is a mount to undo. It stays false when the constructor
  // fell back to the mode bits.
  bool mounted_ = false;
};

// The order of the members matters: the initializers of `shell`, `media_dir` and `media` read the
// ones above them, and members are initialized as declared. `tmp` comes first, so it is also
// destroyed last, after the shell that works inside it.
struct Saving : ::testing::Test {
  TempDir tmp;
  FakeShell shell{tmp.path().string()};
  fs::path media_dir = tmp.path() / "media";
  fs::path media = media_dir / "interview.mp3";
  // Leaves exactly one file in `media_dir`. The tests that compare the folder's full listing or
  // count its entries start from this.
  void SetUp() override {
    fs::create_directories(media_dir);
    spit(media, "ID3");
  }
};

}  // namespace

// ---- save_text ------------------------------------------------------------------------------

TEST_F(Saving, BesideTheMediaTakesTheNextFreeNameWithoutADialog) {
  // Both the plain name and the first numbered one are taken. Numbering begins at 2, so the next
  // free name is "interview (3).srt".
  spit(media_dir / "interview.srt", "old 1");
  spit(media_dir / "interview (2).srt", "old 2");
  auto r = save_text(shell, media.string(), "srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n", true);
  ASSERT_TRUE(r) << r.error().key;
  EXPECT_EQ(*r, saved(media_dir / "interview (3).srt", true));
  EXPECT_EQ(slurp(media_dir / "interview (3).srt"), "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
  EXPECT_EQ(slurp(media_dir / "interview.srt"), "old 1");
  EXPECT_EQ(slurp(media_dir / "interview (2).srt"), "old 2");
  EXPECT_TRUE(shell.dialogs().empty());
}

TEST_F(Saving, AReadOnlyFolderBesideTheMediaOpensTheDialogThere) {
  fs::path shut = tmp.path() / "shut";
  // Declared inside the test, so it is undone before the fixture removes `tmp`.
  ReadOnlyDir guard(shut);
  if (!guard.usable()) GTEST_SKIP() << "no way to make a folder read-only for root here";
  fs::path out = tmp.path() / "elsewhere.srt";
  // The answer has to be queued before the call, because the dialog is opened and answered inside
  // save_text.
  shell.answer_next_dialog(chose({out.string()}));

  // The last argument asks for a save beside the media. The folder refuses the write, so save_text
  // falls back to the dialog instead of failing, and the reply then says `beside` is false.
  auto r = save_text(shell, (shut / "interview.mp3").string(), "srt", "text", true);
  ASSERT_TRUE(r) << r.error().key << ": " << r.error().detail;
  EXPECT_EQ(*r, saved(out, false));
  EXPECT_EQ(slurp(out), "text");
  ASSERT_EQ(shell.dialogs().size(), 1u);
  // Taken by value, so `d` remains valid even if dialogs() hands back a temporary list.
  const auto d = shell.dialogs().at(0);
  EXPECT_EQ(d.kind, DialogKind::save_file);
  EXPECT_EQ(d.start_folder, shut.string());
  EXPECT_EQ(d.proposed_name, "interview.srt");
  EXPECT_TRUE(d.title.empty());
  ASSERT_EQ(d.filters.size(), 1u);
  EXPECT_EQ(d.filters[0].name, "Subtitles");
  EXPECT_EQ(d.filters[0].extensions, std::vector<std::string>{"srt"});
  // The attempt beside the media must leave nothing behind, neither a claimed name nor a temporary
  // file.
  EXPECT_TRUE(fs::is_empty(shut));
}

// Walks a table of requests that go straight to the dialog. The "MD" row shows that the filter's
// name is matched by exact case: it falls back to "Text", while the proposed name and the filter's
// extension keep the capitals.
TEST_F(Saving, TheDialogIsNamedAndPlacedByTheRequest) {
  const struct {
    std::string original;
    std::string ext;
    std::string filter;  // the filter's name
    // The stem of the original plus the requested extension. Only the last extension is dropped,
    // so "a.b.wav" with "txt" becomes "a.b.txt".
    std::string proposed;
    // The parent folder of the original, or empty when there is none or it does not exist.
    std::string start;  // the dialog's folder
  } cases[] = {
      {media.string(), "md", "Markdown", "interview.md", media_dir.string()},
      {media.string(), "MD", "Text", "interview.MD", media_dir.string()},
      {media.string(), "srt", "Subtitles", "interview.srt", media_dir.string()},
      {media.string(), "vtt", "Subtitles", "interview.vtt", media_dir.string()},
      {media.string(), "json", "JSON", "interview.json", media_dir.string()},
      {media.string(), "txt", "Text", "interview.txt", media_dir.string()},
      // No file name: "transcript"; no parent at all: the system picks the folder.
      {(media_dir / "..").string(), "txt", "Text", "transcript.txt", media_dir.string()},
      {"/", "txt", "Text", "transcript.txt", ""},
      {"", "srt", "Subtitles", "transcript.srt", ""},
      // A folder that is not there is not offered.
      {(tmp.path() / "gone" / "a.b.wav").string(), "txt", "Text", "a.b.txt", ""},
  };
  for (const auto& c : cases) {
    // A new shell for every row, so that dialogs() holds this row's dialog alone and the size
    // check of 1 stays valid.
    FakeShell s(tmp.path().string());
    auto r = save_text(s, c.original, c.ext, "x", false);
    ASSERT_TRUE(r) << c.original;
    // Nothing was queued, so the dialog is cancelled. That is a success with a null reply, not an
    // error, and callers must tell the two apart.
    EXPECT_EQ(*r, Json(nullptr)) << "cancelled";
    ASSERT_EQ(s.dialogs().size(), 1u);
    const auto d = s.dialogs().at(0);
    EXPECT_EQ(d.filters.at(0).name, c.filter) << c.ext;
    EXPECT_EQ(d.filters.at(0).extensions, std::vector<std::string>{c.ext});
    EXPECT_EQ(d.proposed_name, c.proposed) << c.original;
    EXPECT_EQ(d.start_folder, c.start) << c.original;
  }
  EXPECT_EQ(names_in(media_dir), std::set<std::string>{"interview.mp3"}) << "a cancelled save writes nothing";
}

TEST_F(Saving, AMediaPathWithoutAFileNameSavesAsTranscriptBesideIt) {
  // The path ends in "..", which counts as having no file name. It is taken as written: the parent
  // of "media/sub/.." is "media/sub", so the file lands in `sub`. Resolving the ".." first would
  // have put it elsewhere.
  fs::path sub = media_dir / "sub";
  fs::create_directories(sub);
  auto r = save_text(shell, (sub / "..").string(), "txt", "words", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, saved(sub / "transcript.txt", true));
  EXPECT_EQ(slurp(sub / "transcript.txt"), "words");
}

TEST_F(Saving, TheChosenFileIsReplacedWholeOrNotAtAll) {
  // Replacing: the user confirmed it in the dialog.
  fs::path chosen = tmp.path() / "notes.txt";
  // The old content is longer than the new on purpose: a write that did not replace the whole file
  // would leave a tail of old text, and the comparison with "new" would fail.
  spit(chosen, "the old notes, longer than the new");
  shell.answer_next_dialog(chose({chosen.string()}));
  auto r = save_text(shell, media.string(), "txt", "new", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, saved(chosen, false));
  EXPECT_EQ(slurp(chosen), "new");

  // A folder that is gone: "save.failed" naming the chosen file's stem.
  shell.answer_next_dialog(chose({(tmp.path() / "gone" / "talk.final.srt").string()}));
  // The stem loses just the last extension, so "talk.final.srt" is reported as "talk.final". The
  // detail is the system's own wording for the failed call.
  auto gone = save_text(shell, media.string(), "srt", "x", false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().key, "save.failed");
  EXPECT_EQ(gone.error().args, (std::map<std::string, std::string>{{"name", "talk.final"}}));
  EXPECT_EQ(gone.error().detail, "No such file or directory");

  // An entry that is no local path.
  shell.answer_next_dialog(chose({}, {"sftp://host/talk.srt"}));
  // The result has no local path at all, only a foreign entry. This must be an error, because
  // treating it as an empty choice would look the same as a cancelled dialog.
  auto remote = save_text(shell, media.string(), "srt", "x", false);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().key, "problem.unexpected");
  EXPECT_EQ(remote.error().detail, "Not a local path: sftp://host/talk.srt");
}

TEST_F(Saving, AFullDiskLeavesTheChosenFileAsItWas) {
  test::SmallDisk disk(64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk here";
  fs::path chosen = disk.path() / "talk.txt";
  // Written before the disk is filled, since afterwards there would be no room for it.
  spit(chosen, "what was there");
  disk.fill();
  shell.answer_next_dialog(chose({chosen.string()}));
  // 256 KiB is four times the size of the whole 64 KiB disk, so the write fails however much room
  // the filler happens to leave.
  auto r = save_text(shell, media.string(), "txt", std::string(256 * 1024, 'w'), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "save.failed");
  EXPECT_EQ(r.error().args.at("name"), "talk");
  EXPECT_EQ(r.error().detail, "No space left on device");
  EXPECT_EQ(slurp(chosen), "what was there");
  // Just the filler and the old file are there: the failed save has also removed its temporary
  // file.
  EXPECT_EQ(names_in(disk.path()), (std::set<std::string>{"filler", "talk.txt"}));
}

TEST_F(Saving, TwoSavesRacingForOneFreeNameGetTwoNames) {
  constexpr int kEach = 25;
  // The assertions inside return from this lambda, so a failure ends the loop of one thread and
  // the other carries on. Every text differs, because it starts with the thread's letter and the
  // loop's number.
  auto saver = [&](char who) {
    for (int i = 0; i < kEach; ++i) {
      std::string text = std::string(1, who) + std::to_string(i) + std::string(4000, who);
      auto r = save_text(shell, media.string(), "txt", text, true);
      ASSERT_TRUE(r);
      ASSERT_TRUE((*r)["beside"].get<bool>());
    }
  };
  std::thread a(saver, 'a'), b(saver, 'b');
  a.join();
  b.join();
  std::set<std::string> texts;
  for (const auto& e : fs::directory_iterator(media_dir)) {
    // A leftover temporary file would not be counted here: its name goes on after ".txt", so its
    // extension is a different one. The count of the whole folder below catches it.
    if (e.path().extension() == ".txt") texts.insert(slurp(e.path()));
  }
  // Two savers settling on the same name would overwrite one another, and the set would then hold
  // fewer than 2 × 25 = 50 texts. The folder check adds one for interview.mp3, which gives 51.
  EXPECT_EQ(texts.size(), 2u * kEach) << "every save has a file of its own, whole";
  EXPECT_EQ(names_in(media_dir).size(), 2u * kEach + 1) << "no temporary file is left";
  EXPECT_TRUE(shell.dialogs().empty());
}

// A save beside the media or into a folder ended by a kill at each of its steps (the step's
// hook ends the process there) leaves either the whole text under its name or nothing under
// any name, and at most its own temporary file, which the next save into the folder removes;
// the temporary file of a save still running is left alone.
std::string g_stop_at;

TEST_F(Saving, ASaveKilledBetweenItsStepsLeavesNoEmptyName) {
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out);
  const struct Way {
    const char* name;
    fs::path folder;
    // Runs one kind of save with the given text. It is called in the child that is to be killed,
    // and again in the parent to see what the next save cleans up. The result is dropped because
    // the files on disk are what is checked.
    std::function<void(const std::string& text)> save;
  } ways[] = {
      {"save_text beside", media_dir, [&](const std::string& text) { (void)save_text(shell, media.string(), "txt", text, true); }},
      {"save_many beside", media_dir, [&](const std::string& text) { (void)save_many(std::nullopt, {{media.string(), "txt", text}}); }},
      {"save_many into a folder", out, [&](const std::string& text) { (void)save_many(out.string(), {{media.string(), "txt", text}}); }},
  };
  const struct {
    // The step at which the child ends. At "written" the text exists only in the temporary file;
    // at "claimed" it has its final name and the temporary file is gone.
    const char* stop;
    bool named;  // whether the text has its name when the process ends
  } cases[] = {{"written", false}, {"claimed", true}};
  const std::string text = "the whole transcript\n" + std::string(200000, 'w');
  for (const Way& way : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ", stopped when " + c.stop);
      // Clears what the previous round left. The first two ways share `media_dir`, and a remaining
      // interview.txt would move this round's save on to "interview (2).txt".
      for (const auto& e : fs::directory_iterator(way.folder))
        if (e.path() != media) fs::remove(e.path());
      // Set before the fork, so the child gets it with its copy of the memory. The hook captures
      // nothing and reads it from this global.
      g_stop_at = c.stop;
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Installed in the child alone. The parent stays without a hook, so its own save below
        // runs to the end.
        set_save_step_hook_for_testing([](std::string_view step) {
          // _exit ends the process without destructors or exit handlers. The child therefore
          // cannot remove the temporary folder the parent is still using, nor print buffered test
          // output a second time.
          if (step == g_stop_at) _exit(3);
        });
        way.save(text);
        // Reached when the hook never matched. Status 0 instead of 3 lets the parent see that the
        // save did not pass through the step.
        _exit(0);
      }
      int status = 0;
      // Waiting also reaps the child. Temporary names carry the pid of their writer, and until it
      // is reaped a dead child still occupies its pid.
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the save did not reach its step";

      // What the kill left: the whole text under its name, or only the temporary file.
      std::vector<fs::path> temps;
      for (const auto& e : fs::directory_iterator(way.folder)) {
        const std::string name = e.path().filename().string();
        if (e.path() == media) continue;
        if (name == "interview.txt") {
          EXPECT_TRUE(c.named);
          EXPECT_EQ(slurp(e.path()), text) << "no empty or partial name";
        } else {
          // rfind with position 0 tests for a prefix. It also pins the form of the temporary name:
          // the target's name, a marker, then the pid of the saving process.
          EXPECT_EQ(name.rfind("interview.txt.vesmer-tmp-" + std::to_string(child) + "-", 0), 0u) << name;
          temps.push_back(e.path());
        }
      }
      EXPECT_EQ(fs::exists(way.folder / "interview.txt"), c.named);
      EXPECT_EQ(temps.size(), c.named ? 0u : 1u);

      // A live save's temporary file stays; the dead one's goes with the next save.
      const fs::path live = way.folder / ("interview.txt.vesmer-tmp-" + std::to_string(getppid()) + "-0");
      spit(live, "a save running in another process");
      // Runs in this process without the hook. One call has to do two things: write "next" under a
      // free name and clear away the dead child's temporary file.
      way.save("next");
      EXPECT_TRUE(fs::exists(live));
      // Removed by hand, since the listing below must match exactly and the save is meant to have
      // left this file alone.
      fs::remove(live);
      // After "claimed" the name interview.txt is taken, so "next" goes to "interview (2).txt".
      // After "written" the name was still free and "next" gets it. No temporary name is in the
      // set, so the dead child's file must be gone in both cases.
      std::set<std::string> want = {"interview.txt"};
      if (c.named) want.insert("interview (2).txt");
      if (way.folder == media_dir) want.insert("interview.mp3");
      EXPECT_EQ(names_in(way.folder), want);
      EXPECT_EQ(slurp(way.folder / (c.named ? "interview (2).txt" : "interview.txt")), "next");
    }
  }
}

// ---- save_many ------------------------------------------------------------------------------

TEST_F(Saving, ManyFilesGoBesideTheirMediaOrIntoAFolder) {
  fs::path other = tmp.path() / "other" / "lecture.wav";
  fs::create_directories(other.parent_path());
  // The first and third entries want the same name. Files are written in list order, so "one" gets
  // interview.txt and "three" becomes "interview (2).txt". The reply lists the paths in the same
  // order.
  std::vector<Export> files = {
      {media.string(), "txt", "one"}, {media.string(), "srt", "two"}, {media.string(), "txt", "three"},
      {other.string(), "md", "four"}};
  auto r = save_many(std::nullopt, files);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{(media_dir / "interview.txt").string(), (media_dir / "interview.srt").string(),
                      (media_dir / "interview (2).txt").string(), (other.parent_path() / "lecture.md").string()}));
  EXPECT_EQ(slurp(media_dir / "interview (2).txt"), "three");

  fs::path out = tmp.path() / "out";
  fs::create_directories(out);
  // The same list into one folder. Names are numbered by what that folder holds, so the files
  // already saved beside the media do not push the numbers up.
  auto into = save_many(out.string(), files);
  ASSERT_TRUE(into);
  EXPECT_EQ(*into, (Json{(out / "interview.txt").string(), (out / "interview.srt").string(),
                         (out / "interview (2).txt").string(), (out / "lecture.md").string()}));
  EXPECT_EQ(names_in(out).size(), 4u);

  // An empty list succeeds with an empty array, not null.
  auto none = save_many(out.string(), {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Json::array());
}

TEST_F(Saving, ManyFilesIntoAMissingFolderFailOnTheFirst) {
  fs::path missing = tmp.path() / "missing";
  auto r = save_many(missing.string(), {{media.string(), "txt", "a"}, {media.string(), "srt", "b"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "save.failed");
  // save_many names the file with its extension, unlike save_text, which gives the stem of the
  // chosen file.
  EXPECT_EQ(r.error().args, (std::map<std::string, std::string>{{"name", "interview.txt"}}));
  // Nothing had been written before the failure, so the detail is the system's message alone,
  // without a list of saved files.
  EXPECT_EQ(r.error().detail, "No such file or directory");
  EXPECT_FALSE(fs::exists(missing)) << "the folder is not made";
}

TEST_F(Saving, ManyFilesFailingPartWayNameWhatWasWritten) {
  fs::path lost = tmp.path() / "gone" / "lecture.wav";
  // The third entry fails because its folder does not exist. Saving stops there: the fourth is not
  // tried, although its folder could take it, and the first two files stay in place.
  auto r = save_many(std::nullopt, {{media.string(), "txt", "a"},
                                    {media.string(), "srt", "b"},
                                    {lost.string(), "txt", "c"},
                                    {media.string(), "md", "d"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "save.failed");
  EXPECT_EQ(r.error().args.at("name"), "lecture.txt");
  // The system's message comes first, then a heading line, then one path per line in the order
  // written.
  EXPECT_EQ(r.error().detail, "No such file or directory\nAlready saved:\n" + (media_dir / "interview.txt").string() +
                                  "\n" + (media_dir / "interview.srt").string());
  EXPECT_EQ(names_in(media_dir), (std::set<std::string>{"interview.mp3", "interview.txt", "interview.srt"}));
}

// ---- pickers --------------------------------------------------------------------------------

TEST(Pickers, FilesAndFolders) {
  TempDir tmp;
  FakeShell shell(tmp.path().string());
  EXPECT_EQ(pick_files(shell), Json::array()) << "cancelled";
  // One name has a byte that is not valid UTF-8, and one entry is not local. The reply has to be
  // valid JSON text, so the byte becomes U+FFFD, written below as the bytes ef bf bd. The remote
  // entry is left out without an error.
  shell.answer_next_dialog(chose({"/m/a.wav", "/m/b\xff.mp3"}, {"sftp://host/c.mp3"}));
  EXPECT_EQ(pick_files(shell), (Json{"/m/a.wav", "/m/b\xef\xbf\xbd.mp3"}));
  // The first recorded dialog is the cancelled one: the fake shell records a dialog whatever its
  // answer.
  const auto d = shell.dialogs().at(0);
  EXPECT_EQ(d.kind, DialogKind::open_files);
  ASSERT_EQ(d.filters.size(), 1u);
  EXPECT_EQ(d.filters[0].name, "Audio and video files");
  EXPECT_EQ(d.filters[0].extensions,
            (std::vector<std::string>{"mp3", "mp4", "m4a", "m4v", "mov", "wav", "aac", "aif", "aiff", "caf", "flac",
                                      "ogg", "opus", "webm", "mkv", "wma", "wmv", "avi", "3gp", "amr"}));

  auto cancelled = pick_folder(shell);
  ASSERT_TRUE(cancelled);
  // A cancelled folder choice replies null, where cancelled files reply an empty array.
  EXPECT_EQ(*cancelled, Json(nullptr));
  shell.answer_next_dialog(chose({"/m/out"}));
  auto folder = pick_folder(shell);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, Json("/m/out"));
  EXPECT_EQ(shell.dialogs().back().kind, DialogKind::pick_folder);
  EXPECT_TRUE(shell.dialogs().back().filters.empty());
  // A remote folder is an error here, while pick_files leaves out remote entries: with a single
  // choice there would be nothing left to return.
  shell.answer_next_dialog(chose({}, {"smb://nas/share"}));
  auto remote = pick_folder(shell);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().key, "problem.unexpected");
  EXPECT_EQ(remote.error().detail, "Not a local path: smb://nas/share");
}

// ---- links and reveal -----------------------------------------------------------------------

TEST(Links, OnlyPlainHttpsAddressesAreOpened) {
  const struct {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://vesmer.org/help", true},
      {"https://", true},  // nothing after the scheme is the browser's to refuse
      {"https://example.org/ü?q=1#x", true},
      {"http://x", false},
      {"HTTPS://x", false},
      {"https://a b", false},
      {"https://a\tb", false},
      {"https://a\u00a0b", false},
      {"https://a\u2028", false},
      {"https://a\x7f", false},
      {"https://a\u0085", false},
      {" https://x", false},
      {"https:/", false},
      {"", false},
      {"https://x\xff", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    FakeShell shell(tmp.path().string());
    auto r = open_link(shell, c.url);
    EXPECT_EQ(bool(r), c.opened) << c.url;
    if (c.opened) {
      // The address must reach the shell unchanged, with nothing escaped or normalized, so "ü" is
      // passed on as it is.
      EXPECT_EQ(shell.window_calls(), std::vector<std::string>{"open " + c.url});
    } else {
      EXPECT_TRUE(shell.window_calls().empty()) << c.url;
      EXPECT_EQ(r.error().key, "problem.unexpected");
      EXPECT_TRUE(r.error().args.empty());
      // The detail repeats the address as given, even the row with an invalid byte.
      EXPECT_EQ(r.error().detail, "Not a web address: " + c.url);
    }
  }
}

TEST(Links, FailuresOfTheSystemAreWorded) {
  TempDir tmp;
  FakeShell shell(tmp.path().string());
  // The flag chooses the kind of error: true gives the "needs_xdg" keys, false the "failed" ones.
  // The failure stays set over several calls, so one setting serves both open_link and reveal.
  shell.set_open_failure(shell::OpenFailure{true, "No application is registered as handling this file"});
  auto none = open_link(shell, "https://x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().key, "link.needs_xdg");
  EXPECT_EQ(none.error().detail, "No application is registered as handling this file");
  auto hidden = reveal(shell, "/m/a.wav");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().key, "reveal.needs_xdg");

  shell.set_open_failure(shell::OpenFailure{false, "No such file or folder: /m/a.wav"});
  auto failed = open_link(shell, "https://x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().key, "link.failed");
  auto missing = reveal(shell, "/m/a.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().key, "reveal.failed");
  EXPECT_TRUE(missing.error().args.empty());
  EXPECT_EQ(missing.error().detail, "No such file or folder: /m/a.wav");

  // Clears the failure, so the next call goes through.
  shell.set_open_failure(std::nullopt);
  EXPECT_TRUE(reveal(shell, "/m/a.wav"));
  EXPECT_EQ(shell.window_calls().back(), "reveal /m/a.wav");
}

// ---- the window's menu ----------------------------------------------------------------------

TEST(WindowMenu, EntriesFollowTheWindowsState) {
  TempDir tmp;
  FakeShell shell(tmp.path().string());
  // This has to come before the window is created. The error here is a plain string, not a key
  // with arguments and detail as elsewhere.
  auto no_window = window_menu(shell, true);
  ASSERT_FALSE(no_window);
  EXPECT_EQ(no_window.error(), "there is no window");

  ASSERT_TRUE(shell.create_main_window(shell::WindowEntry{}, {}));
  using shell::WindowCommand;
  // A comparable copy of a menu entry, so the whole menu can be checked with one ==. An entry
  // without a command is the separator.
  struct Row {
    std::optional<WindowCommand> command;
    std::string text;
    bool enabled;
    bool is_default;
    bool operator==(const Row&) const = default;
  };
  // Reads last_menu() anew on every call, so it shows the menu opened most recently.
  auto rows = [&] {
    std::vector<Row> out;
    for (const auto& m : shell.last_menu()) out.push_back({m.command, m.text, m.enabled, m.is_default});
    return out;
  };
  ASSERT_TRUE(window_menu(shell, false));
  EXPECT_EQ(shell.window_calls().back(), "menu at 0,60");
  // In a normal window Restore is the one disabled entry. Close is the default, and its shortcut
  // follows a tab within the text.
  EXPECT_EQ(rows(), (std::vector<Row>{{WindowCommand::restore, "Restore", false, false},
                                      {WindowCommand::move, "Move", true, false},
                                      {WindowCommand::size, "Size", true, false},
                                      {WindowCommand::minimize, "Minimize", true, false},
                                      {WindowCommand::maximize, "Maximize", true, false},
                                      {std::nullopt, "", true, false},
                                      {WindowCommand::close, "Close\tAlt+F4", true, true}}));
  shell.set_maximized(true);
  ASSERT_TRUE(window_menu(shell, true));
  EXPECT_EQ(shell.window_calls().back(), "menu at cursor");
  std::vector<bool> enabled;
  for (const auto& r : rows()) enabled.push_back(r.enabled);
  // In menu order: Restore, Move, Size, Minimize, Maximize, the separator, Close. Maximizing turns
  // Restore on, and Move, Size and Maximize off.
  EXPECT_EQ(enabled, (std::vector<bool>{true, false, false, true, false, true, true}));
}

// ---- the window's size ----------------------------------------------------------------------

struct SizeSaver : ::testing::Test {
  TempDir tmp;
  FakeShell shell{tmp.path().string()};
  // The saver is never given a path and finds its folder through the shell. This must therefore be
  // the data folder of a fake shell rooted at `tmp`.
  fs::path data = tmp.path() / "data";
  void SetUp() override { ASSERT_TRUE(shell.create_main_window(shell::WindowEntry{}, {})); }
  // Reads the settings from disk on every call, so it sees what was really written, and is empty
  // when no size is stored. Inside this fixture it hides the free function of the same name.
  std::optional<std::pair<double, double>> saved() { return read_settings(data).window; }
  // Resizes the fake window to a physical size at its scale and tells the saver.
  void resize(WindowSizeSaver& saver, double w, double h) {
    // The fake takes a logical size, so the physical one is divided by the scale. The event
    // carries no size, so the shell must have the new one before the saver is told.
    double scale = *shell.scale_factor();
    shell.set_inner_size({w / scale, h / scale});
    saver.on_window_event(shell, shell::WindowEvent::resized);
  }
};

TEST_F(SizeSaver, SavesTheLogicalSizeRounded) {
  shell.set_scale(1.5);
  {
    WindowSizeSaver saver(std::chrono::milliseconds(20));
    // 1021 / 1.5 is 680.67, which is saved as 681, and 1200 / 1.5 is exactly 800. Leaving the
    // block destroys the saver, which writes the size if its pause is not over yet.
    resize(saver, 1021, 1200);
  }
  EXPECT_EQ(saved(), std::pair(681.0, 800.0));
}

// A burst of resizes is saved once, after the pause, by the saver's one thread.
TEST_F(SizeSaver, OnlyTheLastOfABurstIsSaved) {
  {
    // The pause is long compared with the burst below, so the sizes in between are replaced before
    // they are due.
    WindowSizeSaver saver(std::chrono::milliseconds(300));
    resize(saver, 600, 700);
    // The saver's thread is there now (and, under a sanitizer, the sanitizer's own).
    const int started = threads_now();
    // The last round has i = 39, which gives 639 by 778, the one size expected on disk.
    for (int i = 1; i < 40; ++i) resize(saver, 600 + i, 700 + 2 * i);
    // At most, not equal: a thread from elsewhere may end in the meantime, but none may be added.
    EXPECT_LE(threads_now(), started) << "one saver thread, not one a resize";
    // Blocks until the waiting size is on disk, so the check after it needs no sleep.
    saver.wait();
    EXPECT_EQ(saved(), std::pair(639.0, 778.0));
    EXPECT_LE(threads_now(), started);
  }
  EXPECT_EQ(saved(), std::pair(639.0, 778.0));
}

// A size still waiting for its pause when the saver goes is written then.
TEST_F(SizeSaver, ASizeWaitingAtTheEndIsWritten) {
  {
    // A minute cannot pass within the test, so the write must come from the destructor.
    WindowSizeSaver saver(std::chrono::seconds(60));
    resize(saver, 910, 620);
  }
  EXPECT_EQ(saved(), std::pair(910.0, 620.0));
}

// At the program's end a size waiting for its pause is written at once, the saver still there.
TEST_F(SizeSaver, ASizeWaitingAtTheProgramsEndIsWrittenAtOnce) {
  WindowSizeSaver saver(std::chrono::seconds(60));
  resize(saver, 910, 620);
  saver.save_now();
  EXPECT_EQ(saved(), std::pair(910.0, 620.0));
  saver.save_now();  // nothing waits: returns at once
  // The saver has to go on working after save_now: a new size waits again and can be written at
  // once again.
  resize(saver, 930, 640);
  saver.save_now();
  EXPECT_EQ(saved(), std::pair(930.0, 640.0));
}

TEST_F(SizeSaver, SizesThatAreNotTheUsersAreNotSaved) {
  {
    WindowSizeSaver saver(std::chrono::milliseconds(20));
    // Sizes are compared after rounding: 700.4 by 600.5 becomes 700 by 601, the same as the resize
    // below, so that one is not taken for a choice of the user.
    saver.set_restored({700.4, 600.5});
    resize(saver, 700, 601);  // the size applied at start
    saver.on_window_event(shell, shell::WindowEvent::focused);
    shell.set_maximized(true);
    resize(saver, 1024, 768);
    // Maximized is switched off again so that the next resize tests the minimized state alone.
    shell.set_maximized(false);
    shell.set_minimized(true);
    resize(saver, 900, 500);
  }
  // The saver is gone by now and would have written a waiting size on its way out. An empty result
  // thus means that none of these events queued one.
  EXPECT_FALSE(saved());
  EXPECT_FALSE(fs::exists(data / "settings.json"));
}

TEST_F(SizeSaver, BackToTheStartSizeIsSavedAfterAnother) {
  WindowSizeSaver saver(std::chrono::milliseconds(20));
  saver.set_restored({680, 800});
  resize(saver, 900, 700);
  // Polls for up to 500 × 10 ms = 5 s and stops as soon as the size is on disk. It must be there
  // before the next resize, or the two would merge into one burst and the first would never be
  // saved.
  for (int i = 0; i < 500 && saved() != std::pair(900.0, 700.0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(saved(), std::pair(900.0, 700.0));
  // The size is the restored one again, but another has been saved since. Ignoring it now would
  // leave 900 by 700 for the next start.
  resize(saver, 680, 800);
  for (int i = 0; i < 500 && saved() != std::pair(680.0, 800.0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(saved(), std::pair(680.0, 800.0));
}

// ---- the commands, as the page sends them ---------------------------------------------------

namespace vesmer::test {
namespace {

using DialogCommands = Desktop;

TEST_F(DialogCommands, RepliesAndRejectionsWordForWord) {
  fs::path media_dir = root / "media";
  fs::create_directories(media_dir);
  // talk.wav itself is never created: the commands work from its path alone.
  const std::string m = (media_dir / "talk.wav").string();
  ASSERT_TRUE(shell->create_main_window(shell::WindowEntry{}, {}));
  struct Case {
    std::string command;
    std::string args;
    bool ok;
    std::string text;
  };
  // The rows run in order over one folder and one shell, so later rows see the files of earlier
  // ones. No dialog answer is queued, so pickers and saves through a dialog come back as
  // cancelled. A file in save_many may be an array or an object, and a missing `dir` means the
  // same as null.
  const Case cases[] = {
      {"save_text", R"({"original":")" + m + R"(","ext":"srt","text":"1","nextTo":true})", true,
       R"({"path":")" + m.substr(0, m.size() - 3) + R"(srt","beside":true})"},
      {"save_text", R"({"original":")" + m + R"(","ext":"srt","text":"1"})", false,
       R"("invalid args `nextTo` for command `save_text`: command save_text missing required key nextTo")"},
      {"save_text", R"({"original":")" + m + R"(","ext":"srt","text":"1","nextTo":false})", true, "null"},
      {"save_many", R"({"dir":null,"files":[[")" + m + R"(","txt","a"],{"original":")" + m + R"(","ext":"txt","text":"b"}]})",
       true, R"([")" + (media_dir / "talk.txt").string() + R"(",")" + (media_dir / "talk (2).txt").string() + R"("])"},
      {"save_many", R"({"files":[[")" + m + R"(","md"]]})", false,
       R"("invalid args `files` for command `save_many`: invalid length 2, expected struct Export with 3 elements")"},
      {"save_many", R"({"dir":")" + (root / "nowhere").string() + R"(","files":[[")" + m + R"(","md","x"]]})", false,
       R"({"args":{"name":"talk.md"},"detail":"No such file or directory","key":"save.failed"})"},
      // An extension is one of the five formats: nothing is written outside the folder.
      {"save_many",
       R"({"dir":")" + (media_dir / "inner").string() + R"(","files":[{"original":"/x/..wav","ext":"/escaped","text":"x"}]})",
       false,
       R"("invalid args `files` for command `save_many`: unknown format `/escaped`, expected txt, md, srt, vtt or json")"},
      {"save_many", R"({"files":[[")" + m + R"(","txt","a"],[")" + m + R"(","txt/../../escaped","b"]]})", false,
       R"("invalid args `files` for command `save_many`: unknown format `txt/../../escaped`, expected txt, md, srt, vtt or json")"},
      {"save_text", R"({"original":"/x/..wav","ext":"/escaped","text":"x","nextTo":true})", false,
       R"("invalid args `ext` for command `save_text`: unknown format `/escaped`, expected txt, md, srt, vtt or json")"},
      {"save_text", R"({"original":")" + m + R"(","ext":"","text":"x","nextTo":true})", false,
       R"("invalid args `ext` for command `save_text`: unknown format ``, expected txt, md, srt, vtt or json")"},
      {"pick_files", "{}", true, "[]"},
      {"pick_folder", "{}", true, "null"},
      {"open_link", R"({"url":"http://x"})", false,
       R"({"args":{},"detail":"Not a web address: http://x","key":"problem.unexpected"})"},
      {"open_link", R"({"url":"https://vesmer.org"})", true, "null"},
      {"open_link", R"({"url":7})", false,
       R"("invalid args `url` for command `open_link`: invalid type: integer `7`, expected a string")"},
      {"reveal", R"({"path":")" + m + R"("})", true, "null"},
      {"window_menu", R"({"atCursor":true})", true, "null"},
      {"window_menu", R"({})", false,
       R"("invalid args `atCursor` for command `window_menu`: command window_menu missing required key atCursor")"},
  };
  for (const Case& c : cases) {
    Outcome o = invoke(c.command, c.args);
    EXPECT_EQ(o.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(o.text, c.text) << c.command << " " << c.args;
  }
  EXPECT_EQ(slurp(media_dir / "talk (2).txt"), "b");
  EXPECT_FALSE(fs::exists(media_dir / "talk.md")) << "a refused request writes nothing";
  // talk.txt and talk (2).txt exist by then, so the valid first file of the refused list would
  // have become talk (3).txt. The whole list is checked before anything is written.
  EXPECT_FALSE(fs::exists(media_dir / "talk (3).txt")) << "a refused list writes none of its files";
  // The stem of "..wav" is ".", so with "/escaped" as extension the name would be "../escaped",
  // which from media/inner leads to media/escaped.
  EXPECT_FALSE(fs::exists(media_dir / "escaped"));
  // Here "talk.txt/../../escaped" beside the media would climb out of the media folder to the
  // root.
  EXPECT_FALSE(fs::exists(root / "escaped"));
  EXPECT_FALSE(fs::exists("/x/escaped"));
}

// Save as sends the transcript rather than its text: the file written is, byte for byte, the text
// text_of gives for the same transcript (its segments sent as objects there, as arrays here).
TEST_F(DialogCommands, SaveTextMakesTheTextFromTheTranscriptAsTextOfDoes) {
  fs::path media_dir = root / "media";
  fs::create_directories(media_dir);
  const std::string m = (media_dir / "talk.wav").string();
  ASSERT_TRUE(shell->create_main_window(shell::WindowEntry{}, {}));
  // Both forms describe the same two segments. In the array form the fields stand by position:
  // start, end, text, words, speaker. The markup characters and the ellipsis are there because
  // formats may have to treat them differently.
  const std::string objects =
      R"([{"start":0.5,"end":1.25,"text":"Hello *there*.","words":[{"start":0.5,"end":0.8,"text":"Hello"},)"
      R"({"start":0.9,"end":1.25,"text":" *there*."}],"speaker":1},)"
      R"({"start":2,"end":3.5,"text":"Yes <b>x</b> …","words":[{"start":2,"end":2.4,"text":"Yes"},)"
      R"({"start":2.5,"end":3.1,"text":" <b>x</b>"},{"start":3.2,"end":3.5,"text":" …"}],"speaker":2}])";
  const std::string arrays =
      R"([[0.5,1.25,"Hello *there*.",[[0.5,0.8,"Hello"],[0.9,1.25," *there*."]],1],)"
      R"([2,3.5,"Yes <b>x</b> …",[[2,2.4,"Yes"],[2.5,3.1," <b>x</b>"],[3.2,3.5," …"]],2]])";
  const std::string rest = R"(,"name":"talk.wav","duration":4,"model":"parakeet","times":true,)"
                           R"("names":["Ann",""],"diarizer":"nemotron-3-diarization")";
  for (const std::string ext : {"txt", "srt", "vtt", "md", "json"}) {
    Outcome text = invoke("text_of", R"({"ext":")" + ext + R"(","segments":)" + objects + rest + "}");
    ASSERT_TRUE(text.ok) << ext << " " << text.text;
    // There is no `text` key: the command builds the text itself from the segments and the fields
    // in `rest`.
    Outcome o = invoke("save_text", R"({"original":")" + m + R"(","ext":")" + ext + R"(","nextTo":true,"segments":)" +
                                        arrays + rest + "}");
    ASSERT_TRUE(o.ok) << ext << " " << o.text;
    const fs::path path = media_dir / ("talk." + ext);
    EXPECT_EQ(o.text, R"({"path":")" + path.string() + R"(","beside":true})");
    // The reply of text_of is a JSON string, so it is parsed to undo the quoting before it is
    // compared with the raw bytes of the file.
    EXPECT_EQ(slurp(path), Json::parse(text.text).get<std::string>()) << ext;
  }
  // With neither a text nor segments the request is refused, and `text` is the key named as
  // missing.
  Outcome none = invoke("save_text", R"({"original":")" + m + R"(","ext":"txt","nextTo":true})");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.text, R"("invalid args `text` for command `save_text`: command save_text missing required key text")");
}

TEST_F(DialogCommands, WithoutAWindowTheMenuIsRefusedAndRevealFailuresAreWorded) {
  // This test creates no window. The refusal is a bare JSON string, while the failed reveal below
  // is an object with key, args and detail.
  EXPECT_EQ(invoke("window_menu", R"({"atCursor":false})").text, R"("there is no window")");
  shell->set_open_failure(shell::OpenFailure{false, "No such file or folder: /nowhere/a.wav"});
  Outcome o = invoke("reveal", R"({"path":"/nowhere/a.wav"})");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, R"({"args":{},"detail":"No such file or folder: /nowhere/a.wav","key":"reveal.failed"})");
}

}  // namespace
}  // namespace vesmer::test
