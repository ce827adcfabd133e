#include "shell/main_loop.hpp"

#include <glib.h>

namespace quorix::shell {

bool LoopQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  jobs_.push_back(std::move(job));
  // One idle source for the whole queue: two sources of one priority carry no order between them.
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &LoopQueue::drain, this, nullptr);
  }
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
  }
  // Jobs posted while these run join the next batch, behind them.
  for (auto& job : batch) job();
  if (self->after_batch_) self->after_batch_();
  return G_SOURCE_REMOVE;
}

}  // namespace quorix::shell
