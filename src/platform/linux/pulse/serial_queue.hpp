#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace quorix {

// Who may run a queue's jobs: only its worker, or also a poster that finds the queue idle.
enum class QueueRunner { WorkerOnly, PosterWhenIdle };

// A serial queue: one worker thread that runs the jobs in the order they were posted. The audio layers
// run their data handlers on one, never on the sound server's thread, unless the queue lets a poster
// stand in for its worker.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label, QueueRunner runner = QueueRunner::WorkerOnly);
  ~SerialQueue();  // drops the jobs not yet run; safe from the queue's own thread
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void post(std::function<void()> job);
  bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

  // Runs `job` on the calling thread as the queue's next job, when the queue lets a poster do so and
  // nothing is running or waiting: jobs posted meanwhile wait until it returns. This spares the
  // worker's wake, and a copy of what the job reads. False, with nothing run, otherwise.
  template <typename Job>
  bool runIfIdle(Job&& job) {
    if (runner_ != QueueRunner::PosterWhenIdle) return false;
    // The job may drop the last reference to this queue: the state outlives it.
    std::shared_ptr<State> state = state_;
    if (!enter(*state)) return false;
    struct Leave {
      State& state;
      ~Leave() { leave(state); }
    } leave{*state};
    std::forward<Job>(job)();
    return true;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool running = false;  // a job is under way, on the worker or on a poster
    bool closed = false;
  };
  static void run(std::shared_ptr<State> state);
  static bool enter(State& state);
  static void leave(State& state);

  std::string label_;
  QueueRunner runner_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace quorix
