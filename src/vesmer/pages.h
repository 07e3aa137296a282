#pragma once
// Giving a long buffer's memory back to the system while the buffer lives on: the pages
// behind a pass that will not read them again (they read as zeros afterwards).

#include <cstdint>

namespace vesmer {

// Gives back the whole pages of bytes [done, end) of the buffer at `base`. Returns how far
// (in bytes from `base`) the pages are gone: a page-aligned offset, or `done` when none went.
uint64_t give_back_pages(const void* base, uint64_t done, uint64_t end);

}  // namespace vesmer
