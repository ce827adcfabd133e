#include "support/async_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quorix {

namespace {

// A queue served by threads. `elastic` pools start a thread whenever no thread is idle and let idle
// threads go after a while, so blocking jobs never wait for one another.
class Pool {
 public:
  Pool(unsigned fixed, bool elastic) : elastic_(elastic) {
    for (unsigned i = 0; i < fixed; ++i) start_thread(false);
  }

  void post(AsyncRuntime::Job job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (elastic_ && idle_ < queue_.size()) {
      start_thread(true);
    }
    cv_.notify_one();
  }

 private:
  // Called with mutex_ held, or from the constructor.
  void start_thread(bool may_retire) {
    std::thread([this, may_retire] { loop(may_retire); }).detach();
  }

  void loop(bool may_retire) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool have_job = true;
      if (may_retire) {
        have_job = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); });
      } else {
        cv_.wait(lock, [this] { return !queue_.empty(); });
      }
      --idle_;
      if (!have_job) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const bool elastic_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<AsyncRuntime::Job> queue_;
  std::size_t idle_ = 0;
};

}  // namespace

struct AsyncRuntime::Impl {
  Pool workers{std::max(2u, std::thread::hardware_concurrency()), false};
  Pool blocking{0, true};
};

AsyncRuntime::AsyncRuntime() : impl_(new Impl) {}
// The runtime lives for the whole process; its threads are detached and never joined.
AsyncRuntime::~AsyncRuntime() = default;

AsyncRuntime& AsyncRuntime::instance() {
  static AsyncRuntime* runtime = new AsyncRuntime();
  return *runtime;
}

void AsyncRuntime::spawn(Job job) { impl_->workers.post(std::move(job)); }
void AsyncRuntime::spawn_blocking(Job job) { impl_->blocking.post(std::move(job)); }

}  // namespace quorix
