/*
 * Runs jobs on two pools of detached threads that share each pool's State. post() appends to the
 * deque under the mutex and starts a thread when waiting jobs outnumber idle threads, and serve()
 * pops jobs and runs them outside the lock. The destructor only sets stopping and wakes every
 * thread, and the threads still drain the queue before they exit.
 */
#include "support/async_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quorix {

struct ThreadPool::State {
  // A ceiling of 0 is raised to 1.
  explicit State(unsigned ceiling) : ceiling(std::max(1u, ceiling)) {}
  const unsigned ceiling;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> queue;
  std::size_t idle = 0;
  unsigned threads = 0;
  bool stopping = false;
};

namespace {

void serve(const std::shared_ptr<ThreadPool::State>& s, bool may_retire) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    ++s->idle;
    const auto ready = [&] { return !s->queue.empty() || s->stopping; };
    bool have_job = true;
    if (may_retire) {
      // A retiring thread gives up after 30 s with no job; wait_for then returns false and the
      // thread exits below.
      have_job = s->cv.wait_for(lock, std::chrono::seconds(30), ready);
    } else {
      s->cv.wait(lock, ready);
    }
    --s->idle;
    if (!have_job || s->queue.empty()) {
      --s->threads;
      return;
    }
    auto job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the thread waits again
    lock.lock();
  }
}

// Called with the state's mutex held, or before any thread runs.
void start_thread(const std::shared_ptr<ThreadPool::State>& s, bool may_retire) {
  ++s->threads;
  std::thread([s, may_retire] { serve(s, may_retire); }).detach();
}

}  // namespace

ThreadPool::ThreadPool(unsigned fixed, unsigned ceiling) : state_(std::make_shared<State>(ceiling)) {
  for (unsigned i = 0; i < std::min(fixed, state_->ceiling); ++i) start_thread(state_, false);
}

ThreadPool::~ThreadPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->cv.notify_all();
}

void ThreadPool::post(Job job) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(job));
  // With 0 idle threads and 1 queued job, 0 < 1 starts a thread, unless the ceiling is already
  // reached.
  if (state_->idle < state_->queue.size() && state_->threads < state_->ceiling) start_thread(state_, true);
  state_->cv.notify_one();
}

struct AsyncRuntime::Impl {
  // At least 2 workers, even where hardware_concurrency reports 0 or 1.
  const unsigned worker_count = std::max(2u, std::thread::hardware_concurrency());
  ThreadPool workers{worker_count, worker_count};
  ThreadPool blocking{0, kBlockingCeiling};
};

AsyncRuntime::AsyncRuntime() : impl_(new Impl) {}
// The runtime lives for the whole process; its threads are detached and never joined.
AsyncRuntime::~AsyncRuntime() = default;

AsyncRuntime& AsyncRuntime::instance() {
  // Allocated once and never deleted.
  static AsyncRuntime* runtime = new AsyncRuntime();
  return *runtime;
}

void AsyncRuntime::spawn(Job job) { impl_->workers.post(std::move(job)); }
void AsyncRuntime::spawn_blocking(Job job) { impl_->blocking.post(std::move(job)); }

}  // namespace quorix
