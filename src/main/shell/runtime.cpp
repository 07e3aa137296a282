#include "shell/runtime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace vesmer::shell {

TaskPool::TaskPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max<std::size_t>(1, max_threads)) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  workers_.join_all();
}

void TaskPool::submit(std::function<void()> task) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    wake_.notify_one();
    // Idle threads may already be promised to earlier tasks of the queue.
    if (queue_.size() > idle_ && threads_ < max_threads_) {
      if (auto started = workers_.start([this] { work(); }, name_)) {
        ++threads_;
      } else {
        // A thread of the pool takes the task later; with none, no thread ever
        // would: it is dropped, so what waits on it hears so (a request is
        // answered) rather than waiting for good.
        std::fprintf(stderr, "vesmer: no thread for a task of %s: %s\n", name_.c_str(), started.error().c_str());
        if (threads_ == 0) {
          dropped = std::move(queue_.back());
          queue_.pop_back();
        }
      }
    }
  }
  // Dropped outside the lock: what it holds may submit again as it goes.
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vesmer: a task of %s failed: %s\n", name_.c_str(), e.what());
    }
    lock.lock();
  }
  --threads_;
}

namespace {

// The pools live as long as the process. A worker that ended idle is joined by its pool's next
// start; those that ended after the last are joined as the process ends, so that none is left
// ended and unjoined.
std::mutex pools_mutex;
std::vector<TaskPool*> pools;

void join_ended_pools() {
  std::lock_guard lock(pools_mutex);
  for (TaskPool* pool : pools) pool->join_ended();
}

TaskPool* process_pool(std::string name, std::size_t max_threads) {
  auto* pool = new TaskPool(std::move(name), max_threads);
  std::lock_guard lock(pools_mutex);
  if (pools.empty()) std::atexit(join_ended_pools);
  pools.push_back(pool);
  return pool;
}

TaskPool& async_pool() {
  static auto* pool = process_pool("vs-async", std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

TaskPool& blocking_pool() {
  static auto* pool = process_pool("vs-blocking", 64);
  return *pool;
}

TaskPool& ordered_pool() {
  static auto* pool = process_pool("vs-ordered", 1);
  return *pool;
}

TaskPool& reading_pool() {
  static auto* pool = process_pool("vs-reading", 1);
  return *pool;
}

}  // namespace

void spawn_reading(std::function<void()> task) { reading_pool().submit(std::move(task)); }

void spawn(std::function<void()> task) { async_pool().submit(std::move(task)); }

void spawn_in_order(std::function<void()> task) { ordered_pool().submit(std::move(task)); }

void spawn_blocking(std::function<void()> job) { blocking_pool().submit(std::move(job)); }

bool AwakeCounter::begin() {
  std::lock_guard lock(mutex_);
  return ++holders_ == 1;
}

bool AwakeCounter::end() {
  std::lock_guard lock(mutex_);
  if (holders_ == 0) return false;
  return --holders_ == 0;
}

int AwakeCounter::holders() const {
  std::lock_guard lock(mutex_);
  return holders_;
}

}  // namespace vesmer::shell
