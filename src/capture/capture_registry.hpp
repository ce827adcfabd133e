#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/in_process_capture.hpp"

namespace quorix::capture {

// How long a stop waits for the stream to finish stopping.
constexpr std::chrono::milliseconds kStopTimeout{5000};

// The process-wide record of captures behind the library's start and stop exports.
class CaptureRegistry {
 public:
  CaptureRegistry(OutputCapture& platform, std::chrono::milliseconds stopTimeout = kStopTimeout);

  std::int32_t start(SystemAudioCallback callback, void* userData);
  std::int32_t stop();

  bool hasActiveCapture() const;
  std::size_t stoppingCaptureCount() const;

 private:
  struct State {
    mutable std::mutex captureRegistryLock;  // taken before any capture's own lock, never after
    std::shared_ptr<InProcessSystemAudioCapture> activeCapture;
    std::vector<std::shared_ptr<InProcessSystemAudioCapture>> stoppingCaptures;
  };
  static void finishStoppingCapture(State& state, const InProcessSystemAudioCapture* capture);

  OutputCapture& platform_;
  std::chrono::milliseconds stopTimeout_;
  // Shared with stop completions, which may run after the registry's owner has let go.
  std::shared_ptr<State> state_;
};

// The registry of this process, over the PulseAudio layer; created on first use.
CaptureRegistry& processCaptureRegistry();

}  // namespace quorix::capture
