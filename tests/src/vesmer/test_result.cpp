// The one result type: both sides of text results kept apart, moves, void.
#include "vesmer/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "strings/problem.h"

namespace vesmer {
namespace {

// Value and failure are both text here, so only fail() tells them apart; a bare string is a
// success.
Result<std::string> text_or_failure(bool ok) {
  if (ok) return std::string("bytes");
  return fail("denied");
}

TEST(Result, TextOnBothSidesStaysApart) {
  auto good = text_or_failure(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "bytes");
  EXPECT_EQ(good->size(), 5u);
  auto bad = text_or_failure(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "denied");
  // value_or gives the fallback, not the failure's text, although both have the same type.
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
}

TEST(Result, MoveOnlyValuesAndProblems) {
  Result<std::unique_ptr<int>, Problem> owned = std::make_unique<int>(7);
  ASSERT_TRUE(owned);
  // std::move makes the dereference give up the pointer; a plain *owned would ask for a copy,
  // which unique_ptr does not have.
  std::unique_ptr<int> taken = *std::move(owned);
  EXPECT_EQ(*taken, 7);
  Result<std::unique_ptr<int>, Problem> failed = fail(make_problem("model.broken"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().key, "model.broken");
}

TEST(Result, VoidSaysOnlyWhetherItWorked) {
  // With no value to hold, a default-made result is a success.
  Result<> ok;
  EXPECT_TRUE(ok);
  Result<> bad = fail(std::string("disk full"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "disk full");
}

TEST(Result, ComparesWithAValueOrAFailure) {
  EXPECT_TRUE(text_or_failure(true) == "bytes");
  EXPECT_FALSE(text_or_failure(true) == "other");
  EXPECT_FALSE(text_or_failure(false) == "denied");  // a failure never equals a value
  EXPECT_TRUE(text_or_failure(false) == fail("denied"));
  // The same text on opposite sides is not equal: the side is compared as well as the text.
  EXPECT_FALSE(text_or_failure(true) == fail("bytes"));
  Result<> bad = fail("disk full");
  EXPECT_TRUE(bad == fail("disk full"));
  EXPECT_FALSE(Result<>() == fail(""));
}

}  // namespace
}  // namespace vesmer
