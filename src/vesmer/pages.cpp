#include "vesmer/pages.h"

#include <algorithm>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vesmer {

uint64_t give_back_pages(const void* base, uint64_t done, uint64_t end) {
  const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  const uintptr_t at = (uintptr_t)base;
  // Only pages wholly inside the range: what lies around it may still be in use.
  const uintptr_t from = (at + done + page - 1) / page * page;
  const uintptr_t to = (at + end) / page * page;
  if (to > from && madvise((void*)from, to - from, MADV_DONTNEED) == 0) return to - at;
  return done;
}

void give_back_in_pieces(const void* base, uint64_t size) {
  // Pieces end where the address is a multiple of their size, so that each is whole pages and
  // none is left between two.
  constexpr uintptr_t kPiece = uintptr_t{16} << 20;
  const uintptr_t at = (uintptr_t)base;
  for (uint64_t done = 0; done < size;) {
    const uint64_t end = std::min<uint64_t>(size, ((at + done) / kPiece + 1) * kPiece - at);
    give_back_pages(base, done, end);
    done = end;
  }
}

void give_back_free_heap() { malloc_trim(0); }

}  // namespace vesmer
