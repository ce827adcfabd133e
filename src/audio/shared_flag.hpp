#pragma once

#include <mutex>

namespace quorix::audio {

// A boolean behind a lock of its own, shared by the capture state and a channel's stream handlers.
class SharedFlag {
 public:
  bool get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(bool value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  bool value_ = false;
};

}  // namespace quorix::audio
