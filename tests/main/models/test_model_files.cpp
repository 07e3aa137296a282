// Model files on the desktop: the two caches, a file of the user's choosing
// worded by its failure, choosing, deleting and showing models.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "model_cache.h"
#include "model_choice.h"
#include "model_fixture.h"
#include "transcribe/engine.h"

namespace vesmer::test {
namespace {

using ModelFiles = ModelDesktop;

std::string writer(const std::string& args) { return vsf::writer_file(args); }

TEST(ModelFileKey, FirstRowFoundWinsCaseSensitively) {
  const fs::path path = "/m.vsf";
  const std::pair<const char*, const char*> cases[] = {
      {"/m.vsf: out of memory; No such file or directory", "problem.memory"},
      {"not enough memory to start transcribing", "problem.memory"},
      {"the NPU can't run this model", "model_file.npu"},
      {"this Mac's Neural Engine can't run it", "model_file.neural_engine"},
      {"/m.vsf: model file version 9; this build reads 1", "model_file.newer"},
      {"/m.vsf: the architecture is neither parakeet-tdt nor sortformer", "model_file.newer"},
      {"/m.vsf: not a vesmer model file (magic 6c6c6568)", "model_file.not_model"},
      {"/m.vsf: 12 bytes is shorter than a header", "model_file.not_model"},
      {"/m.vsf: empty file or cannot tell its size", "model_file.not_model"},
      {"no model bytes", "model_file.not_model"},
      {"9999 bytes is larger than any model file", "model_file.not_model"},
      {"nemotron-3-diarization tells who speaks when, not what is said", "model_file.not_model"},
      {"/m.vsf: cannot map it (error 12)", "model_file.cant_open"},
      {"mmap: failed", "model_file.cant_open"},
      {"/m.vsf: cannot read it", "model_file.cant_open"},
      {"/m.vsf: the file changed while it was read", "model_file.damaged"},
      {"/m.vsf: cannot open it", "model_file.cant_open"},
      {"/m.vsf: No such file or directory", "model_file.cant_open"},
      {"model not found", "model_file.cant_open"},
      {"Permission denied", "model_file.cant_open"},
      {"access denied", "model_file.cant_open"},
      {"/m.vsf: no such file or directory", "model_file.damaged"},
      {"/m.vsf: the header says 1000 bytes and there are 999", "model_file.damaged"},
      {"", "model_file.damaged"},
  };
  for (auto [text, key] : cases) EXPECT_EQ(model_file_key(text, path), key) << text;
}

// The table reads the engine's words after the path, never the path: a folder may be
// named with any of its texts. Each folder holds a damaged model, one made for a newer
// build and one of an architecture this build does not know.
TEST_F(ModelFiles, PathsHoldingTheTablesWordsDoNotWordTheFailure) {
  fs::create_directories(data());
  const char* words[] = {"out of memory", "not enough memory", "the NPU can't run", "Neural Engine can't run",
                         "model file version", "the architecture is neither", "not a vesmer model file",
                         "shorter than a header", "empty file", "no model bytes", "larger than any model file",
                         "tells who speaks when", "cannot map", "cannot read it", "mmap:", "cannot tell its size",
                         "cannot open it", "No such file", "not found", "Permission denied", "denied"};
  const struct {
    const char* args;
    const char* key;
    const char* sentence;
  } files[] = {
      {"--preset micro --break truncated", "model_file.damaged", "the header says "},
      {"--preset micro --break version", "model_file.newer", "model file version 2; this build reads 1"},
      {"--preset micro --break architecture", "model_file.newer",
       "the architecture is neither parakeet-tdt nor sortformer"},
  };
  for (const char* word : words) {
    const fs::path dir = root / "files" / word;
    fs::create_directories(dir);
    for (const auto& f : files) {
      SCOPED_TRACE(std::string(word) + " / " + f.args);
      const fs::path p = dir / "m.vsf";
      fs::copy_file(writer(f.args), p, fs::copy_options::overwrite_existing);
      Outcome o = invoke("open_model", Json{{"path", p.string()}}.dump());
      ASSERT_FALSE(o.ok) << o.text;
      Json problem = Json::parse(o.text);
      EXPECT_EQ(problem["key"], f.key);
      EXPECT_EQ(problem["detail"].get<std::string>().rfind(p.string() + ": " + f.sentence, 0), 0u)
          << problem["detail"];
    }
  }
}

// Each damaged or foreign file is refused with the key its failure maps to and
// the loader's sentence as detail; the settings keep the model in use.
TEST_F(ModelFiles, DamagedFilesAreWordedByTheirFailure) {
  const fs::path dir = root / "files";
  fs::create_directories(dir);
  fs::create_directories(data());
  spit(settings_file(), R"({"model":"parakeet-tdt-0.6b-v2"})");
  const std::string before = settings();

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* key;
    const char* detail;  // the loader's text, after "{path}: " where the engine names the path
  };
  auto text = [](std::string body) { return [body](const fs::path& p) { spit(p, body); }; };
  auto copy_of = [](std::string args) { return [args](const fs::path& p) { fs::copy_file(writer(args), p); }; };
  std::vector<Case> cases = {
      {"notes.vsf", text("Meeting notes: bring the slides.\n"), "model_file.not_model", "33 bytes is shorter than a header"},
      {"long text.vsf", text(std::string(4096, 'x')), "model_file.not_model", "not a vesmer model file (magic 78787878)"},
      {"empty.vsf", text(""), "model_file.not_model", "empty file or cannot tell its size"},
      {"truncated.vsf", copy_of("--preset micro --break truncated"), "model_file.damaged", nullptr},
      {"newer.vsf", copy_of("--preset micro --break version"), "model_file.newer", nullptr},
      {"later architecture.vsf", copy_of("--preset micro --break architecture"), "model_file.newer",
       "the architecture is neither parakeet-tdt nor sortformer"},
      // A video picked by mistake: refused by its first bytes, not read whole.
      {"video.vsf",
       [](const fs::path& p) {
         spit(p, "");
         fs::resize_file(p, 10ull << 30);
       },
       "model_file.not_model", "not a vesmer model file (magic 00000000)"},
      {"a folder.vsf", [](const fs::path& p) { fs::create_directory(p); }, "model_file.cant_open", "cannot open it"},
      {"loop.vsf", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, "model_file.cant_open",
       "cannot open it"},
      {"missing.vsf", [](const fs::path&) {}, "model_file.cant_open", "No such file or directory"},
      {"speakers.vsf", copy_of("--arch sortformer --preset micro --name nemotron-3-diarization"),
       "model_file.not_model", nullptr},
  };
  // Root reads every file whatever its mode.
  if (geteuid() != 0)
    cases.push_back({"locked.vsf",
                     [](const fs::path& p) {
                       fs::copy_file(writer("--preset micro"), p);
                       chmod(p.c_str(), 0);
                     },
                     "model_file.cant_open", "cannot open it"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    c.make(p);
    Outcome o = invoke("open_model", Json{{"path", p.string()}}.dump());
    ASSERT_FALSE(o.ok) << o.text;
    Json problem = Json::parse(o.text);
    EXPECT_EQ(problem["key"], c.key);
    EXPECT_EQ(problem["args"], Json::object());
    const std::string detail = problem["detail"];
    if (c.detail) {
      EXPECT_EQ(detail, p.string() + ": " + c.detail);
    }
    EXPECT_FALSE(detail.empty());
    EXPECT_EQ(settings(), before);
    EXPECT_FALSE(*state.model_cache.lock());
  }
  auto speakers = Json::parse(invoke("open_model", Json{{"path", (dir / "speakers.vsf").string()}}.dump()).text);
  EXPECT_EQ(speakers["detail"], "nemotron-3-diarization tells who speaks when, not what is said");
}

TEST_F(ModelFiles, ChosenFilesAreRecordedByCatalogNameOrPath) {
  fs::create_directories(models());
  const fs::path mine = root / "my files" / "my model.vsf";
  fs::create_directories(mine.parent_path());
  fs::copy_file(writer("--preset micro --seed 5 --name mine"), mine);
  spit(settings_file(), R"({"model":"parakeet-tdt-0.6b-v2","model_file_is":"old"})");

  // An outside file: stored exactly as passed, the catalog choice kept.
  const std::string passed = (root / "my files").string() + "//my model.vsf";
  Outcome o = invoke("open_model", Json{{"path", passed}}.dump());
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, R"("my model.vsf")");
  Json s = Json::parse(settings());
  EXPECT_EQ(s["model"], kV2);
  EXPECT_EQ(s["model_file"], passed);
  EXPECT_TRUE(s["model_file_is"].is_null());
  EXPECT_EQ((*state.model_cache.lock())->path, passed);

  // The catalog's own file, reached through another folder name: by its name.
  spit(models() / "parakeet-tdt-0.6b-v3.vsf", v3().bytes);
  fs::create_directory_symlink(models(), root / "linked");
  o = invoke("open_model", Json{{"path", (root / "linked" / "parakeet-tdt-0.6b-v3.vsf").string()}}.dump());
  ASSERT_TRUE(o.ok) << o.text;
  s = Json::parse(settings());
  EXPECT_EQ(s["model"], kV3);
  EXPECT_TRUE(s["model_file"].is_null());

  // Another edition's file in the models folder counts as an outside file.
  const fs::path slim = models() / "parakeet-tdt-0.6b-v2-slim.vsf";
  spit(slim, v2().bytes);
  ASSERT_TRUE(invoke("open_model", Json{{"path", slim.string()}}.dump()).ok);
  s = Json::parse(settings());
  EXPECT_EQ(s["model"], kV3);
  EXPECT_EQ(s["model_file"], slim.string());

  // choose_model puts the catalog model back in use.
  ASSERT_TRUE(invoke("choose_model", R"({"name":"parakeet-tdt-0.6b-v3"})").ok);
  s = Json::parse(settings());
  EXPECT_EQ(s["model"], kV3);
  EXPECT_TRUE(s["model_file"].is_null());
}

TEST_F(ModelFiles, TheOpenDialog) {
  // Cancelled: false, nothing touched.
  Outcome o = invoke("use_model_file");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, "false");
  EXPECT_FALSE(fs::exists(settings_file()));
  ASSERT_EQ(shell->dialogs().size(), 1u);
  const shell::DialogSpec spec = shell->dialogs()[0];
  EXPECT_EQ(spec.kind, shell::DialogKind::open_file);
  ASSERT_EQ(spec.filters.size(), 1u);
  EXPECT_EQ(spec.filters[0].name, "vesmer models");
  EXPECT_EQ(spec.filters[0].extensions, std::vector<std::string>{"vsf"});

  // A chosen entry that is no local path.
  shell->answer_next_dialog(shell::DialogResult{false, {}, {"sftp://host/m.vsf"}});
  o = invoke("use_model_file");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(Json::parse(o.text)["key"], "problem.unexpected");
  EXPECT_EQ(Json::parse(o.text)["detail"], "Not a local path: sftp://host/m.vsf");

  // A file named without .vsf is judged by its content.
  const fs::path picked = root / "picked.bin";
  fs::copy_file(writer("--preset micro --seed 6 --name picked"), picked);
  shell->answer_next_dialog(shell::DialogResult{false, {picked.string()}, {}});
  o = invoke("use_model_file");
  EXPECT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, "true");
  EXPECT_EQ(Json::parse(settings())["model_file"], picked.string());

  const fs::path notes = root / "notes.vsf";
  spit(notes, "not a model");
  shell->answer_next_dialog(shell::DialogResult{false, {notes.string()}, {}});
  o = invoke("use_model_file");
  EXPECT_EQ(Json::parse(o.text)["key"], "model_file.not_model");
  EXPECT_EQ(Json::parse(settings())["model_file"], picked.string());
}

// settings.json holds text: a path that is not UTF-8 is refused before it is loaded, whether
// chosen in the dialog or handed back by the page with U+FFFD for the name's bytes (which names
// nothing, or another file). A name that truly holds U+FFFD is a name like any other.
TEST_F(ModelFiles, PathsThatAreNotUtf8AreRefusedBeforeLoading) {
  spit(settings_file(), R"({"model":"parakeet-tdt-0.6b-v2"})");
  const std::string before = settings();
  const fs::path folder = root / "caf\xe9";
  fs::create_directories(folder);
  const std::string model = writer("--preset micro --seed 8 --name latin1");
  fs::copy_file(model, root / "caf\xe9.vsf");
  fs::copy_file(model, folder / "m.vsf");
  const std::string lossy = (root / "caf\xef\xbf\xbd.vsf").string();
  const struct {
    const char* what;
    std::string path;
    bool dialog;
  } cases[] = {
      {"a name chosen in the dialog", (root / "caf\xe9.vsf").string(), true},
      {"a folder chosen in the dialog", (folder / "m.vsf").string(), true},
      {"the page's path for such a name", lossy, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o;
    if (c.dialog) {
      shell->answer_next_dialog(shell::DialogResult{false, {c.path}, {}});
      o = invoke("use_model_file");
    } else {
      o = invoke("open_model", Json{{"path", c.path}}.dump());
    }
    ASSERT_FALSE(o.ok) << o.text;
    const Json problem = Json::parse(o.text);
    EXPECT_EQ(problem["key"], "model_file.cant_open");
    EXPECT_EQ(problem["detail"], std::string(kModelPathNotUtf8));
    EXPECT_EQ(settings(), before);
    EXPECT_FALSE(*state.model_cache.lock()) << "refused before loading";
  }

  fs::copy_file(model, lossy);
  Outcome o = invoke("open_model", Json{{"path", lossy}}.dump());
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(Json::parse(settings())["model_file"], lossy);
}

// The entry is reused for the same path spelled with the same components; another
// spelling of the same file is another path.
TEST_F(ModelFiles, TheTranscriptionModelIsOpenedOncePerFile) {
  const fs::path a = root / "a.vsf";
  fs::copy_file(writer("--preset micro --seed 7 --name model-a"), a);
  setenv("VESMER_THREADS", "4", 1);
  std::optional<CachedModel> slot;
  auto first = load_model_cached(slot, data(), a);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(vs_session_threads((*first)->session.get()), 4);

  // A reused entry keeps the session it was made with; a new one gets the threads asked now.
  setenv("VESMER_THREADS", "3", 1);
  auto again = load_model_cached(slot, data(), root.string() + "//a.vsf");
  ASSERT_TRUE(again);
  EXPECT_EQ(vs_session_threads((*again)->session.get()), 4) << "the same components reuse the entry";
  fs::create_directory_symlink(root, root / "linked");
  again = load_model_cached(slot, data(), root / "linked" / "a.vsf");
  unsetenv("VESMER_THREADS");
  ASSERT_TRUE(again);
  EXPECT_EQ(vs_session_threads((*again)->session.get()), 3) << "another spelling is another path";
  EXPECT_EQ(model_name((*again)->model.get()), "model-a");

  // Another file that fails leaves the slot empty.
  auto bad = load_model_cached(slot, data(), root / "none.vsf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (root / "none.vsf").string() + ": No such file or directory");
  EXPECT_FALSE(slot);
}

// Both caches reuse an entry only while its file is the one loaded: a file rewritten in
// place (same size), replaced, touched, cut or removed since is opened again, and one that
// no longer opens is refused with the key of its failure and leaves the slot empty.
TEST_F(ModelFiles, ACachedModelIsReusedOnlyWhileItsFileIsUnchanged) {
  // The model's name, and for the transcription model its session's threads: a reused
  // entry keeps the session it was made with.
  struct Loaded {
    std::string name;
    int threads = 0;
  };
  struct Kind {
    const char* arch;
    std::function<Result<Loaded>(const fs::path&)> load;
    std::function<bool()> empty;
  };
  std::optional<CachedModel> speech_slot;
  std::optional<CachedDiarizer> speaker_slot;
  const Kind kinds[] = {
      {"parakeet-tdt",
       [&](const fs::path& p) -> Result<Loaded> {
         auto got = load_model_cached(speech_slot, data(), p);
         if (!got) return fail(std::move(got).error());
         return Loaded{model_name((*got)->model.get()), vs_session_threads((*got)->session.get())};
       },
       [&] { return !speech_slot; }},
      {"sortformer",
       [&](const fs::path& p) -> Result<Loaded> {
         auto got = load_diarizer_cached(speaker_slot, p);
         if (!got) return fail(std::move(got).error());
         return Loaded{model_name((*got)->loaded.model.get()), 0};
       },
       [&] { return !speaker_slot; }},
  };
  struct Case {
    const char* change;
    std::function<void(const fs::path& file, const fs::path& other)> make;
    const char* name;  // the model then loaded, or null for a refusal
    const char* key;
  };
  auto write_over = [](const fs::path& file, const fs::path& other) {
    // As cp does: the same file, truncated and written again.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << slurp(other);
  };
  auto write_over_time_kept = [&](const fs::path& file, const fs::path& other) {
    // As cp -p or a sync tool does: the old modification time put back. A file system
    // whose clock steps coarsely gets a step first, so the change shows in its change time.
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const fs::path probe = file.string() + ".probe";
    for (struct stat now{}; ; ) {
      std::ofstream(probe) << "x";
      ASSERT_EQ(::stat(probe.c_str(), &now), 0);
      fs::remove(probe);
      if (now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec) break;
    }
    write_over(file, other);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&, const fs::path&) {}, "old-model", nullptr},
      {"written over in place, same size", write_over, "new-model", nullptr},
      {"written over in place, same size, its time put back", write_over_time_kept, "new-model", nullptr},
      {"replaced by a rename", [](const fs::path& f, const fs::path& o) { fs::copy_file(o, f.string() + ".tmp");
                                                                           fs::rename(f.string() + ".tmp", f); },
       "new-model", nullptr},
      {"touched", [](const fs::path& f, const fs::path&) {
         fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(5)); }, "old-model", nullptr},
      {"cut short", [](const fs::path& f, const fs::path&) { fs::resize_file(f, fs::file_size(f) / 2); }, nullptr,
       "model_file.damaged"},
      {"removed", [](const fs::path& f, const fs::path&) { fs::remove(f); }, nullptr, "model_file.cant_open"},
  };
  for (const Kind& kind : kinds) {
    const std::string arch = std::string("--arch ") + kind.arch + " --preset micro";
    const fs::path old_model = writer(arch + " --seed 7 --name old-model");
    const fs::path new_model = writer(arch + " --seed 8 --name new-model");
    ASSERT_EQ(fs::file_size(old_model), fs::file_size(new_model));
    for (const Case& c : cases) {
      const fs::path file = root / (std::string(kind.arch) + ".vsf");
      fs::remove(file);
      fs::copy_file(old_model, file);
      setenv("VESMER_THREADS", "2", 1);
      auto first = kind.load(file);
      ASSERT_TRUE(first) << first.error();
      c.make(file, new_model);
      setenv("VESMER_THREADS", "3", 1);
      auto then = kind.load(file);
      unsetenv("VESMER_THREADS");
      const std::string what = std::string(kind.arch) + ", " + c.change;
      if (!c.name) {
        ASSERT_FALSE(then) << what;
        EXPECT_EQ(model_file_key(then.error(), file), c.key) << what << ": " << then.error();
        EXPECT_TRUE(kind.empty()) << what;
        continue;
      }
      ASSERT_TRUE(then) << what << ": " << then.error();
      EXPECT_EQ(then->name, c.name) << what;
      // Only an unchanged file keeps its entry: a touched one is read again though it reads the same.
      if (then->threads) {
        EXPECT_EQ(then->threads, std::string(c.change) == "unchanged" ? 2 : 3) << what;
      }
    }
  }
}

TEST_F(ModelFiles, AWaitingUpdateIsPutInPlaceBeforeTheLoad) {
  fs::create_directories(models());
  const fs::path file = models() / "parakeet-tdt-0.6b-v2.vsf";
  fs::copy_file(writer("--preset micro --seed 9 --name old-build"), file);
  std::optional<CachedModel> slot;
  ASSERT_TRUE(load_model_cached(slot, data(), file));
  EXPECT_EQ(model_name(slot->model.get()), "old-build");

  spit(with_suffix(file, ".next"), v2().bytes);
  spit(with_suffix(file, ".next.sha256"), v2().file.sha256 + "\n");
  auto loaded = load_model_cached(slot, data(), file);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(model_name((*loaded)->model.get()), kV2);
  EXPECT_FALSE(fs::exists(with_suffix(file, ".next")));
  EXPECT_EQ(slurp(with_suffix(file, ".sha256")), v2().file.sha256 + "\n");
  // Without a waiting replacement the entry is reused while the file is the one loaded.
  const vs_model* loaded_model = slot->model.get();
  ASSERT_TRUE(load_model_cached(slot, data(), file));
  EXPECT_EQ(slot->model.get(), loaded_model);

  // A replacement that cannot be put in place is reported; the load goes on.
  const fs::path v3_file = models() / "parakeet-tdt-0.6b-v3.vsf";
  fs::create_directories(v3_file / "in the way");
  spit(with_suffix(v3_file, ".next"), v3().bytes);
  spit(with_suffix(v3_file, ".next.sha256"), v3().file.sha256 + "\n");
  testing::internal::CaptureStderr();
  auto refused = load_model_cached(slot, data(), v3_file);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("vesmer: couldn't put " + v3_file.string() + " in place: ")) << err;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), v3_file.string() + ": cannot open it");
  EXPECT_FALSE(slot);
}

TEST_F(ModelFiles, TheSpeakerModelCache) {
  const fs::path speakers_file = root / "speakers.vsf", speech = root / "speech.vsf";
  fs::copy_file(writer("--arch sortformer --preset micro --name nemotron-3-diarization"), speakers_file);
  fs::copy_file(writer("--preset micro --name parakeet-tdt-0.6b-v3"), speech);
  std::optional<CachedDiarizer> slot;
  auto loaded = load_diarizer_cached(slot, speakers_file);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)->loaded.speakers, 2u);
  const vs_diarizer* made = (*loaded)->loaded.diarizer.get();
  ASSERT_TRUE(load_diarizer_cached(slot, speakers_file));
  EXPECT_EQ(slot->loaded.diarizer.get(), made);

  auto refused = load_diarizer_cached(slot, speech);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "parakeet-tdt-0.6b-v3 says what is said, not who speaks when");
  EXPECT_FALSE(slot);
}

TEST_F(ModelFiles, ChoosingACatalogModel) {
  fs::create_directories(data());
  spit(settings_file(), R"({"model_file":"/elsewhere/mine.vsf"})");
  const std::string before = settings();
  EXPECT_EQ(invoke("choose_model", R"({"name":"parakeet-tdt-0.6b-v3"})").text,
            R"({"args":{},"detail":"","key":"choose.not_downloaded"})");
  for (const char* name : {"Parakeet-TDT-0.6b-v3", "", "nemotron-3-diarization"})
    EXPECT_EQ(invoke("choose_model", Json{{"name", name}}.dump()).text,
              R"({"args":{},"detail":"no such model","key":"problem.unexpected"})")
        << name;
  EXPECT_EQ(settings(), before);
}

TEST_F(ModelFiles, DeletingModels) {
  fs::create_directories(models());
  const fs::path v2_file = models() / "parakeet-tdt-0.6b-v2.vsf", v3_file = models() / "parakeet-tdt-0.6b-v3.vsf";
  spit(v2_file, v2().bytes);
  spit(v3_file, v3().bytes);
  spit(settings_file(), R"({"model":"parakeet-tdt-0.6b-v2"})");
  const std::string no_such = R"({"args":{},"detail":"no such model","key":"problem.unexpected"})";
  for (const char* name : {"", "Parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v2 "})
    EXPECT_EQ(invoke("delete_model", Json{{"name", name}, {"part", false}}.dump()).text, no_such) << name;

  // The model a transcription holds stays.
  *state.held.lock() = v2_file;
  EXPECT_EQ(invoke("delete_model", R"({"name":"parakeet-tdt-0.6b-v2","part":false})").text,
            R"({"args":{},"detail":"","key":"manage.busy"})");
  EXPECT_TRUE(fs::exists(v2_file));
  release_held(state);

  // The chosen model goes, and the other installed one takes its place; its
  // cached model goes with it.
  ASSERT_TRUE(load_model_cached(*state.model_cache.lock(), data(), v2_file));
  Outcome o = invoke("delete_model", R"({"name":"parakeet-tdt-0.6b-v2","part":false})");
  EXPECT_EQ(o.text, R"("parakeet-tdt-0.6b-v3")");
  EXPECT_FALSE(fs::exists(v2_file));
  EXPECT_FALSE(*state.model_cache.lock());
  EXPECT_EQ(Json::parse(settings())["model"], kV3);

  // Deleting one that is not chosen leaves the choice; the last one leaves none.
  spit(v2_file, v2().bytes);
  EXPECT_EQ(invoke("delete_model", R"({"name":"parakeet-tdt-0.6b-v2","part":false})").text, "null");
  EXPECT_EQ(Json::parse(settings())["model"], kV3);
  EXPECT_EQ(invoke("delete_model", R"({"name":"parakeet-tdt-0.6b-v3","part":false})").text, "null");
  EXPECT_TRUE(Json::parse(settings())["model"].is_null());

  // The speaker model in use by a search stays.
  const fs::path speaker_file = models() / "nemotron-3-diarization.vsf";
  spit(speaker_file, speakers().bytes);
  {
    auto busy = state.diarizer_cache.lock();
    EXPECT_EQ(invoke("delete_model", R"({"name":"nemotron-3-diarization","part":false})").text,
              R"({"args":{},"detail":"","key":"manage.speakers_busy"})");
  }
  EXPECT_TRUE(fs::exists(speaker_file));
  spit(with_suffix(speaker_file, ".part"), "partial");
  EXPECT_EQ(invoke("delete_model", R"({"name":"nemotron-3-diarization","part":true})").text, "null");
  EXPECT_FALSE(fs::exists(with_suffix(speaker_file, ".part")));
  EXPECT_TRUE(fs::exists(speaker_file));
  ASSERT_TRUE(load_diarizer_cached(*state.diarizer_cache.lock(), speaker_file));
  EXPECT_EQ(invoke("delete_model", R"({"name":"nemotron-3-diarization","part":false})").text, "null");
  EXPECT_FALSE(fs::exists(speaker_file));
  EXPECT_FALSE(*state.diarizer_cache.lock());
}

TEST_F(ModelFiles, ShowingTheModelInUse) {
  // A fresh system: the models folder is made and shown.
  EXPECT_EQ(invoke("reveal_model").text, "null");
  EXPECT_TRUE(fs::is_directory(models()));
  spit(models() / "parakeet-tdt-0.6b-v2.vsf", v2().bytes);
  spit(settings_file(), R"({"model":"parakeet-tdt-0.6b-v2"})");
  EXPECT_EQ(invoke("reveal_model").text, "null");
  EXPECT_EQ(shell->window_calls(),
            (std::vector<std::string>{"reveal " + models().string(),
                                      "reveal " + (models() / "parakeet-tdt-0.6b-v2.vsf").string()}));
}

}  // namespace
}  // namespace vesmer::test
