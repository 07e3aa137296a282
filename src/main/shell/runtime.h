#pragma once
// The asynchronous runtime of the desktop back end: two pools of plain threads.
//
// `spawn` runs the asynchronous commands (dialogs, saving) on a pool of at most
// max(4, cores) threads; `spawn_blocking` runs the long jobs (transcription, speaker search,
// audio reload) on a pool of its own that grows as jobs come, up to 64 threads. Long jobs
// therefore never hold a thread that a short command is waiting for. `spawn_in_order` runs
// tasks one after another in the order given (the commands on the stored transcripts), and
// `spawn_reading` the page's requests as they come. Threads are made on
// demand and end after 10 s without work.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "shell/owned_threads.h"

namespace vesmer::shell {

class TaskPool {
public:
  TaskPool(std::string name, std::size_t max_threads);
  // Waits for the queued and running tasks.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);
  std::size_t threads() const;
  // Joins the threads that ended idle since the last task came.
  void join_ended() { workers_.join_ended(); }

private:
  void work();

  std::string name_;
  std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;  // those that take tasks still
  std::size_t idle_ = 0;
  bool stopping_ = false;
  OwnedThreads workers_;
};

// The process's runtime; it lives until the process ends, and so do its threads.
void spawn(std::function<void()> task);
void spawn_blocking(std::function<void()> job);
// Runs tasks on a thread of their own, one at a time, in the order given.
void spawn_in_order(std::function<void()> task);
// Reads the page's requests off the main loop, one at a time in the order they came, on a
// thread of their own.
void spawn_reading(std::function<void()> task);

// Counts the holders of keep-awake: the first begin switches it on, the last end off.
class AwakeCounter {
public:
  // True when this call is the one that must switch keep-awake on.
  bool begin();
  // True when this call is the one that must switch it off; an end without a begin is ignored.
  bool end();
  int holders() const;

private:
  mutable std::mutex mutex_;
  int holders_ = 0;
};

}  // namespace vesmer::shell
