#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorix {

// A serial queue: one worker thread that runs the jobs in the order they were posted. The audio layers
// run their data handlers on one, never on the sound server's thread.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();  // drops the jobs not yet run; safe from the queue's own thread
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void post(std::function<void()> job);
  bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool closed = false;
  };
  static void run(std::shared_ptr<State> state);

  std::string label_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace quorix
