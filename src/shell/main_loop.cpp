#include "shell/main_loop.hpp"

#include <glib.h>

namespace quorix::shell {

void LoopQueue::enqueue(std::function<void()> job) {
  jobs_.push_back(std::move(job));
  // One idle source for the whole queue: two sources of one priority carry no order between them.
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &LoopQueue::drain, this, nullptr);
  }
}

bool LoopQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  enqueue(std::move(job));
  return true;
}

bool LoopQueue::run_or_post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    if (!jobs_.empty() || draining_ || !g_main_context_is_owner(g_main_context_default())) {
      enqueue(std::move(job));
      return true;
    }
    draining_ = true;
  }
  job();
  if (after_batch_) after_batch_();
  std::lock_guard lock(mutex_);
  draining_ = false;
  return true;
}

void LoopQueue::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

int LoopQueue::drain(void* data) {
  auto* self = static_cast<LoopQueue*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->jobs_);
    self->scheduled_ = false;
    self->draining_ = true;
  }
  // Jobs posted while these run join the next batch, behind them.
  for (auto& job : batch) job();
  if (self->after_batch_) self->after_batch_();
  std::lock_guard lock(self->mutex_);
  self->draining_ = false;
  return G_SOURCE_REMOVE;
}

}  // namespace quorix::shell
