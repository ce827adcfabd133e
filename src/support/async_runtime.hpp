#pragma once

#include <functional>
#include <memory>

namespace quorix {

// A queue served by threads: `fixed` threads that stay, and more started while jobs wait and no
// thread is idle, up to `ceiling` in all. Jobs beyond the ceiling wait their turn in order. Started
// threads retire after 30 s without work. Threads hold the pool's state, so a pool may go while
// they still run.
class ThreadPool {
 public:
  using Job = std::function<void()>;
  ThreadPool(unsigned fixed, unsigned ceiling);
  ~ThreadPool();
  void post(Job job);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  struct State;  // shared with the pool's threads

 private:
  std::shared_ptr<State> state_;
};

// The program's task runtime: a fixed set of worker threads for tasks and a pool for blocking work
// that grows up to kBlockingCeiling threads. A blocking job never delays a task.
class AsyncRuntime {
 public:
  using Job = ThreadPool::Job;
  // Each blocking job may hold a transfer's descriptors; past this many, jobs queue.
  static constexpr unsigned kBlockingCeiling = 1024;

  static AsyncRuntime& instance();

  // Runs a task on a worker thread.
  void spawn(Job job);
  // Runs blocking work on a thread of the blocking pool; a new thread is started when none is idle
  // and the ceiling is not reached.
  void spawn_blocking(Job job);

  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

 private:
  AsyncRuntime();
  ~AsyncRuntime();
  struct Impl;
  Impl* impl_;
};

}  // namespace quorix
