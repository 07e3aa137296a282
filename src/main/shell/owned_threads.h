#pragma once
// Threads that something owns: each one started is joined, by a later start once it has
// ended, or at the latest by `join_all` or the owner's end. None runs unowned, so nothing a
// thread uses can go away while it runs.

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "vesmer/result.h"

namespace vesmer::shell {

class OwnedThreads {
public:
  OwnedThreads() = default;
  ~OwnedThreads() { join_all(); }
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Runs `body` on a new thread, named `name` when one is given (its first 15 bytes); the
  // system's text when no thread can be had. `body` must not throw.
  Result<> start(std::function<void()> body, const std::string& name = "");
  // Returns once every thread started so far has ended, and every thread those started
  // meanwhile. Not for one of the owner's own threads.
  void join_all();
  // Joins the threads that have ended; waits for none that runs.
  void join_ended();
  // The threads not yet joined.
  std::size_t count() const;

private:
  void join_ended_locked();
  struct Entry {
    std::thread thread;
    bool ended = false;  // its body has returned; joining it does not wait
  };

  mutable std::mutex mutex_;
  std::list<Entry> threads_;
};

}  // namespace vesmer::shell
