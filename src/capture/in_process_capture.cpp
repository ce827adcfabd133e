/*
 * Hands a capture stream's reports to a C callback. The ready, audio and error handlers each check
 * a gate under callbackLock_ before calling. The stop closes that gate, takes the stored stream
 * out, removes the audio output when the platform supports audio, and asks the stream to stop.
 * Audio buffers become 16-bit samples plus waveform levels, and a buffer that converts to nothing
 * is dropped. Because storeStream refuses once the gate is closed, no stream can be stored after a
 * stop has begun.
 */
#include "capture/in_process_capture.hpp"

#include <unistd.h>

#include "capture/sample_conversion.hpp"

namespace quorix::capture {

namespace {
// One prefixed line in a single write; a short or failed write is ignored, as nothing here can
// report it.
void writeStderrLine(const std::string& text) {
  const std::string line = "[quorix-system-audio] " + text + "\n";
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}
}  // namespace

InProcessSystemAudioCapture::InProcessSystemAudioCapture(OutputCapture& platform, SystemAudioCallback callback,
                                                         void* userData)
    : ScreenCaptureAudioStream(platform, "quorix.system-audio.in-process"), callback_(callback), userData_(userData) {}

bool InProcessSystemAudioCapture::callbacksOpen() {
  std::lock_guard lock(callbackLock_);
  return callbacksEnabled_ && callback_ != nullptr;
}

bool InProcessSystemAudioCapture::storeStream(std::shared_ptr<Stream> stream) {
  std::lock_guard lock(callbackLock_);
  // A stop that has already begun would never stop a stream stored after it.
  if (!callbacksEnabled_) return false;
  stream_ = std::move(stream);
  return true;
}

void InProcessSystemAudioCapture::writeReady() {
  if (!callbacksOpen()) return;
  callback_(QUORIX_SYSTEM_AUDIO_READY, nullptr, 0, nullptr, 0, nullptr, userData_);
}

void InProcessSystemAudioCapture::handleAudioBuffer(const SampleBuffer& buffer) {
  if (!callbacksOpen()) return;
  const std::vector<std::int16_t> samples = pcmSamples(buffer);
  if (samples.empty()) return;
  const std::vector<float> levels = waveformSamples(samples);
  // The conversion ran outside the lock, so a stop may have closed the gate meanwhile; checking
  // again avoids calling back after that.
  if (!callbacksOpen()) return;
  callback_(QUORIX_SYSTEM_AUDIO_AUDIO, samples.data(), static_cast<intptr_t>(samples.size()), levels.data(),
            static_cast<intptr_t>(levels.size()), nullptr, userData_);
}

void InProcessSystemAudioCapture::writeError(const std::string& text) {
  if (!callbacksOpen()) return;
  const std::string message(text.c_str());  // the NUL-terminated text handed to the callback
  if (!callbacksOpen()) return;
  callback_(QUORIX_SYSTEM_AUDIO_ERROR, nullptr, 0, nullptr, 0, message.c_str(), userData_);
}

void InProcessSystemAudioCapture::stop(StopCompletion onStopped) {
  // Requires the capture to be owned by a shared_ptr; `self` keeps it alive through the
  // asynchronous stop.
  auto self = std::static_pointer_cast<InProcessSystemAudioCapture>(shared_from_this());
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(callbackLock_);
    callbacksEnabled_ = false;
    // Taking the stream under the lock gives it to exactly one stop; a second stop finds it empty
    // and completes at once.
    stream = std::move(stream_);
    stream_.reset();
  }
  if (!stream) {
    onStopped(self);
    return;
  }
  // A removal error is only logged: the stop still goes on to stopCapture.
  if (platform_.supportsAudioCapture()) {
    if (auto error = stream->removeStreamOutput(this, StreamOutputType::Audio)) {
      writeStderrLine("remove_audio_output_failed:" + *error);
    }
  }
  // The completion keeps the capture alive until it has run.
  stream->stopCapture([self, onStopped = std::move(onStopped)](std::optional<std::string> error) {
    self->handleCaptureStopped(std::move(error), onStopped);
  });
}

// Runs on whatever thread the stream answers on; a stop error is logged, and `onStopped` is called
// either way.
void InProcessSystemAudioCapture::handleCaptureStopped(std::optional<std::string> error,
                                                       const StopCompletion& onStopped) {
  if (error) writeStderrLine("stop_capture_failed:" + *error);
  onStopped(std::static_pointer_cast<InProcessSystemAudioCapture>(shared_from_this()));
}

}  // namespace quorix::capture
