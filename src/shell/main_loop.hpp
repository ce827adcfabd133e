#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace quorix::shell {

// The one hand-off onto the GTK main loop. Answers, events, listeners and exit requests all go
// through it, in one first-in-first-out queue, so an event posted before an answer reaches the page
// before it, whichever threads posted them. Callable from any thread; the jobs run on the loop.
class LoopQueue {
 public:
  LoopQueue() = default;
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  // False, dropping the job, once the queue is closed.
  bool post(std::function<void()> job);
  // On the loop's thread with nothing queued and no batch running, runs the job at once, as its own
  // batch (nothing is ahead of it to keep order with); otherwise posts it.
  bool run_or_post(std::function<void()> job);
  // The loop is ending: later posts are refused.
  void close();
  // Runs on the loop after each batch of jobs, before the next batch starts.
  void set_after_batch(std::function<void()> hook) { after_batch_ = std::move(hook); }

 private:
  void enqueue(std::function<void()> job);  // with the mutex held
  static int drain(void* self);

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
  bool draining_ = false;
  bool open_ = true;
  std::function<void()> after_batch_;  // set before the loop runs
};

}  // namespace quorix::shell
