#include "platform/linux/pulse/serial_queue.hpp"

#include <pthread.h>

namespace quorix {

SerialQueue::SerialQueue(std::string label, QueueRunner runner)
    : label_(std::move(label)), runner_(runner), state_(std::make_shared<State>()) {
  worker_ = std::thread(&SerialQueue::run, state_);
  // Thread names are limited to 15 bytes.
  pthread_setname_np(worker_.native_handle(), label_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->jobs);
  }
  state_->wake.notify_all();
  if (isCurrent()) {
    worker_.detach();  // the running job is the last; the worker ends when it returns
  } else {
    worker_.join();
  }
  // Jobs may own the last reference to something that owns this queue's peers; release them here.
  dropped.clear();
}

void SerialQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

bool SerialQueue::enter(State& state) {
  std::lock_guard lock(state.mutex);
  if (state.closed || state.running || !state.jobs.empty()) return false;
  state.running = true;
  return true;
}

void SerialQueue::leave(State& state) {
  bool waiting = false;
  {
    std::lock_guard lock(state.mutex);
    state.running = false;
    waiting = !state.jobs.empty();
  }
  if (waiting) state.wake.notify_one();
}

void SerialQueue::run(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->closed || (!state->running && !state->jobs.empty()); });
    if (state->closed) return;
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    state->running = true;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    state->running = false;
  }
}

}  // namespace quorix
