#pragma once

// Records the library's callback reports and the helper's lines for tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/helper_capture.hpp"
#include "capture/quorix_system_audio.h"

namespace quorix::capture::testing {

struct Report {
  std::int32_t kind = -1;
  std::vector<std::int16_t> pcm;
  bool pcmNull = true;
  std::vector<float> waveform;
  bool waveformNull = true;
  intptr_t pcmCount = 0;
  intptr_t waveformCount = 0;
  bool errorNull = true;
  std::string error;
  void* userData = nullptr;
  std::thread::id thread;
};

// One recorder per user-data pointer: the callback finds it through the pointer it is given.
class Recorder {
 public:
  static void callback(std::int32_t kind, const std::int16_t* pcm, intptr_t pcmCount, const float* waveform,
                       intptr_t waveformCount, const char* error, void* userData) {
    Report r;
    r.kind = kind;
    r.pcmNull = pcm == nullptr;
    r.waveformNull = waveform == nullptr;
    r.pcmCount = pcmCount;
    r.waveformCount = waveformCount;
    if (pcm != nullptr) r.pcm.assign(pcm, pcm + pcmCount);
    if (waveform != nullptr) r.waveform.assign(waveform, waveform + waveformCount);
    r.errorNull = error == nullptr;
    if (error != nullptr) r.error = error;
    r.userData = userData;
    r.thread = std::this_thread::get_id();
    auto* self = static_cast<Recorder*>(userData);
    // Notified under the lock: a waiter that sees the report may destroy the recorder at once, so this
    // thread must be done with it by the time the lock is free.
    std::lock_guard lock(self->mutex_);
    self->reports_.push_back(std::move(r));
    self->changed_.notify_all();
  }

  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  // Waits a bounded time for at least `count` reports: generous, for a loaded machine.
  bool waitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return reports_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

// The helper's output, kept instead of written; the exit is recorded instead of taken.
class LineRecorder {
 public:
  HelperOutput output() {
    return HelperOutput{
        [this](const std::string& bytes) { append(out_, bytes); },
        [this](const std::string& bytes) { append(err_, bytes); },
        [this](int status) {
          std::lock_guard lock(mutex_);
          exits_.push_back(status);
          exitAfterBytes_ = out_.size();
        },
    };
  }
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  std::size_t bytesBeforeExit() const {
    std::lock_guard lock(mutex_);
    return exitAfterBytes_;
  }

 private:
  void append(std::string& target, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    target += bytes;
  }
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::vector<int> exits_;
  std::size_t exitAfterBytes_ = 0;
};

}  // namespace quorix::capture::testing
