#pragma once

#include <pthread.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/app_handle.hpp"
#include "support/base64.hpp"

namespace quorix::testing {

// The application as the areas see it, recording every event (name, payload) from any thread.
class RecordingApp : public AppHandle {
 public:
  using Event = std::pair<std::string, Json>;

  std::filesystem::path resources;
  std::filesystem::path executable;
  // What emit answers: false stands for a window that could not take the event.
  bool accept = true;

  // Reader threads are detached and may outlive a test, so this one lives for the whole process.
  static RecordingApp& instance() {
    static auto* app = new RecordingApp;
    return *app;
  }

  bool emit(const std::string& event, const Json& payload) override {
    std::lock_guard guard(lock_);
    events_.emplace_back(event, payload);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    threads_.emplace_back(std::this_thread::get_id(), name);
    changed_.notify_all();
    return accept;
  }
  std::filesystem::path resource_dir() const override { return resources; }
  std::filesystem::path executable_dir() const override { return executable; }

  std::vector<Event> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  void clear() {
    std::lock_guard guard(lock_);
    events_.clear();
    threads_.clear();
  }
  // Events emitted on a thread of this name, and how many threads emitted at all.
  std::pair<int, std::size_t> emit_threads(const std::string& thread_name) const {
    std::lock_guard guard(lock_);
    int named = 0;
    std::set<std::thread::id> ids;
    for (const auto& [id, name] : threads_) {
      if (name == thread_name) ++named;
      ids.insert(id);
    }
    return {named, ids.size()};
  }
  // Waits until at least n events have arrived.
  bool wait_for_events(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return events_.size() >= n; });
  }
  // The event at this index, once it has come.
  std::optional<Event> wait_event(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, limit, [&] { return events_.size() > index; })) return std::nullopt;
    return events_[index];
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::pair<std::thread::id, std::string>> threads_;
};

// The 16-bit samples of a channel's audio_pcm_base64 events, in order.
inline std::vector<std::int16_t> pcm_samples(const std::vector<RecordingApp::Event>& events,
                                             const std::string& channel) {
  std::vector<std::int16_t> samples;
  for (const auto& [name, payload] : events) {
    if (name != "audio_pcm_base64" || payload.value("channel", "") != channel) continue;
    if (const auto bytes = base64_decode(payload.value("data", ""))) {
      for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
        samples.push_back(static_cast<std::int16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
      }
    }
  }
  return samples;
}

}  // namespace quorix::testing
