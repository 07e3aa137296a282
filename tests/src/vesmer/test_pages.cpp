// A buffer's pages given back in pieces: every whole page of the range goes, nothing around it.
#include "vesmer/pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace vesmer {
namespace {

TEST(Pages, GivenBackInPiecesEveryWholePageGoesAndNothingAroundIt) {
  const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  // Over 16 MB boundaries of the address space more than once, from several starts and ends.
  const uint64_t total = (uint64_t{40} << 20) + 3 * page;
  auto* map = static_cast<unsigned char*>(
      mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  const struct {
    uint64_t from, cut;  // the range's start, and how far short of the mapping's end it stops
  } cases[] = {{0, 0}, {123, 77}, {page - 1, page + 1}, {page, 2 * page}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    memset(map, 0xA5, total);
    const uint64_t end = total - c.cut;
    give_back_in_pieces(map + c.from, end - c.from);
    const uint64_t first = (c.from + page - 1) / page * page, last = end / page * page;
    for (uint64_t p = 0; p < total; p += page) {
      const bool gone = p >= first && p + page <= last;
      for (uint64_t i = p; i < p + page; i += page / 4)
        ASSERT_EQ(map[i], gone ? 0 : 0xA5) << "byte " << i;
    }
    // The page's bytes at the range's edges: those of a page partly outside it stay.
    if (c.from % page) {
      EXPECT_EQ(map[c.from], 0xA5);
    }
    if (end % page) {
      EXPECT_EQ(map[end - 1], 0xA5);
    }
  }
  munmap(map, total);
}

TEST(Pages, LetGoEmptiesTheBuffer) {
  std::vector<float> samples(5 << 20, 1.0f);
  let_go(samples);
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(samples.capacity(), 0u);
  std::vector<float> none;
  let_go(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace vesmer
