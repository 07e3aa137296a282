#pragma once
// Giving a long buffer's memory back to the system while the buffer lives on: the pages
// behind a pass that will not read them again (they read as zeros afterwards); and the heaps'
// free pages after a long job.

#include <cstdint>
#include <vector>

namespace vesmer {

// Gives back the whole pages of bytes [done, end) of the buffer at `base`. Returns how far
// (in bytes from `base`) the pages are gone: a page-aligned offset, or `done` when none went.
uint64_t give_back_pages(const void* base, uint64_t done, uint64_t end);

// Gives back the whole pages of bytes [0, size) of the buffer at `base` a few megabytes at a time.
// Unmapping hundreds of megabytes at once holds the process's memory map for a third of a second
// on a busy machine, and every thread that maps memory or touches a new page waits for it (the
// window's main loop too); each piece holds it briefly, and only as a reader.
void give_back_in_pieces(const void* base, uint64_t size);

// Frees a large buffer, its pages given back in pieces first.
template <class T>
void let_go(std::vector<T>& buffer) {
  give_back_in_pieces(buffer.data(), buffer.size() * sizeof(T));
  std::vector<T>().swap(buffer);
}

// Gives back the free pages of every heap of the process: after a long job, what it freed stays
// resident in the heaps of the threads that used it, and the next job, on other threads or in
// other holes, would add its own on top.
void give_back_free_heap();

}  // namespace vesmer
