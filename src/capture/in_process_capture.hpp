#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "capture/capture_stream.hpp"
#include "capture/quorix_system_audio.h"

namespace quorix::capture {

// The library's capture: reports go to a C callback through a gate that the stop closes for good.
class InProcessSystemAudioCapture final : public ScreenCaptureAudioStream {
 public:
  using StopCompletion = std::function<void(std::shared_ptr<InProcessSystemAudioCapture>)>;

  InProcessSystemAudioCapture(OutputCapture& platform, SystemAudioCallback callback, void* userData);

  // Closes the gate, takes the stream and stops it; `onStopped` runs exactly once, at once when there
  // is no stream.
  void stop(StopCompletion onStopped);

 protected:
  void writeReady() override;
  void handleAudioBuffer(const SampleBuffer& buffer) override;
  void writeError(const std::string& text) override;
  bool storeStream(std::shared_ptr<Stream> stream) override;

 private:
  bool callbacksOpen();
  void handleCaptureStopped(std::optional<std::string> error, const StopCompletion& onStopped);

  std::shared_ptr<Stream> stream_;
  SystemAudioCallback callback_;
  void* userData_;
  std::mutex callbackLock_;  // guards stream_ and callbacksEnabled_ only; never held during a call
  bool callbacksEnabled_ = true;
};

}  // namespace quorix::capture
