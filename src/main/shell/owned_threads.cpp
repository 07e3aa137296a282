/*
 * Keeps one list entry per thread: start adds it, the thread marks it ended as its last act, and a
 * join removes it, with the mutex guarding list and marks.
 */
#include "shell/owned_threads.h"

#include <pthread.h>

#include <system_error>

namespace vesmer::shell {

void OwnedThreads::join_ended_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    // The mark is set under the mutex held here, so the thread needs it no more and the join
    // cannot deadlock.
    it->thread.join();
    it = threads_.erase(it);
  }
}

void OwnedThreads::join_ended() {
  std::lock_guard lock(mutex_);
  join_ended_locked();
}

Result<> OwnedThreads::start(std::function<void()> body, const std::string& name) {
  std::lock_guard lock(mutex_);
  join_ended_locked();
  // List iterators survive other insertions, erasures and splicing, so the thread can keep this
  // one.
  auto entry = threads_.emplace(threads_.end());
  try {
    entry->thread = std::thread([this, entry, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // what it holds goes before the thread counts as ended
      std::lock_guard ending(mutex_);
      entry->ended = true;
    });
  } catch (const std::system_error& e) {
    threads_.erase(entry);
    return fail(std::string(e.what()));
  }
  // Linux allows 15 bytes and a terminator. The lock still held keeps others from joining the
  // thread first.
  if (!name.empty()) pthread_setname_np(entry->thread.native_handle(), name.substr(0, 15).c_str());
  return {};
}

void OwnedThreads::join_all() {
  for (;;) {
    std::list<Entry> taken;
    {
      std::lock_guard lock(mutex_);
      // Moved whole: a running thread's entry stays where its thread marks it.
      taken.splice(taken.end(), threads_);
    }
    if (taken.empty()) return;
    // Joined without the lock, which ending threads need; the next round takes threads started
    // meanwhile.
    for (Entry& e : taken) e.thread.join();
  }
}

std::size_t OwnedThreads::count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace vesmer::shell
