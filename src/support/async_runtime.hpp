#pragma once

#include <functional>

namespace quorix {

// The program's task runtime: a fixed set of worker threads for tasks and an elastic pool for
// blocking work. Neither has a cap on the number of jobs in flight; a blocking job never delays a task.
class AsyncRuntime {
 public:
  using Job = std::function<void()>;

  static AsyncRuntime& instance();

  // Runs a task on a worker thread.
  void spawn(Job job);
  // Runs blocking work on a thread of the blocking pool; a new thread is started when none is idle.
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
