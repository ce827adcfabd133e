#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/app_handle.hpp"

namespace quorix::testing {

// Records every emitted event. Reader threads are detached and may outlive a test, so the one
// instance lives for the whole process.
class RecordingApp : public AppHandle {
 public:
  using Event = std::pair<std::string, Json>;

  static RecordingApp& instance() {
    static auto* app = new RecordingApp;
    return *app;
  }

  bool emit(const std::string& event, const Json& payload) override {
    std::lock_guard guard(lock_);
    events_.emplace_back(event, payload);
    changed_.notify_all();
    return true;
  }
  std::filesystem::path resource_dir() const override { return "/nonexistent"; }
  std::filesystem::path executable_dir() const override { return "/nonexistent"; }

  void clear() {
    std::lock_guard guard(lock_);
    events_.clear();
  }
  std::vector<Event> events() {
    std::lock_guard guard(lock_);
    return events_;
  }
  // The event at this index, once it has come.
  std::optional<Event> wait_event(std::size_t index,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, limit, [&] { return events_.size() > index; })) return std::nullopt;
    return events_[index];
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace quorix::testing
