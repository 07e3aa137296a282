#include <gtest/gtest.h>

#include <cstdlib>

#include "model/vsf_image.h"
#include "support/temp_dir.h"
#include "transcribe/engine.h"
#include "vocabulary.h"

using namespace vesmer;

TEST(EngineBindings, ThreadCountFromTheEnvironment) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {{" 8 ", 8},  {"+8", 8},          {"-3", -3}, {"+", 0},    {"", 0},
               {"8x", 0},   {"2147483648", 0},  {"0x10", 0}, {"2147483647", 2147483647},
               {"-2147483648", -2147483647 - 1}, {"\t12\n", 12}, {"1 2", 0},
               {"\xc2\xa0" "7\xe3\x80\x80", 7}, {"\xe2\x80\x83", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_thread_count(c.text), c.value) << c.text;
  setenv("VESMER_THREADS", " 3", 1);
  EXPECT_EQ(thread_count(), 3);
  // Past 4 per processor the count is cut, so a slip of the keyboard cannot start 100000 threads.
  ASSERT_GE(max_threads(), 4);
  setenv("VESMER_THREADS", "100000", 1);
  EXPECT_EQ(thread_count(), max_threads());
  setenv("VESMER_THREADS", "\xff", 1);
  EXPECT_EQ(thread_count(), 0);
  unsetenv("VESMER_THREADS");
  EXPECT_EQ(thread_count(), 0);
}

TEST(EngineBindings, TokensTextLongerThanTheFirstBuffer) {
  Vocabulary v;
  std::string piece = "_" + std::string(100, 'x');
  std::vector<vs_token> tokens = {{v.id(piece), 0, 1}, {v.id("_y"), 1, 1}};
  std::string text = tokens_text(v.model(), tokens.data(), tokens.size());
  EXPECT_EQ(text, std::string(100, 'x') + " y");
  EXPECT_EQ(tokens_text(v.model(), nullptr, 0), "");
}

TEST(EngineBindings, OpenModelFileFailures) {
  auto missing = open_model_file("/nonexistent/model.vsf");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  auto bad = open_model_file(std::string("a\0b.vsf", 7));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad path");
}

// A path's bytes are its file's name: a model whose name is not UTF-8 opens, and a file
// named by that name's replacement text is never opened in its place. The text with
// U+FFFD only shows the name in the failure, which keeps the engine's whole sentence
// however long the path.
TEST(EngineBindings, OpenModelFileByThePathsOwnBytes) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path latin1 = dir.path() / "m\xe9.vsf", replaced = dir.path() / "m\xef\xbf\xbd.vsf";
  fs::copy_file(vsf::writer_file("--preset micro --seed 3 --name latin"), latin1);
  fs::copy_file(vsf::writer_file("--preset micro --seed 3 --name replaced"), replaced);
  auto opened = open_model_file(latin1);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(model_name(opened->get()), "latin");

  fs::remove(latin1);
  auto gone = open_model_file(latin1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), replaced.string() + ": No such file or directory");
  EXPECT_EQ(failure_words(gone.error(), latin1), "No such file or directory");

  const fs::path deep = dir.path() / std::string(200, 'a') / std::string(200, 'b') / std::string(200, 'c') / "m.vsf";
  auto far = open_model_file(deep);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), deep.string() + ": No such file or directory");
  EXPECT_EQ(failure_words(far.error(), deep), "No such file or directory");
  EXPECT_EQ(failure_words("not enough memory to start transcribing", deep), "not enough memory to start transcribing");
}
