#pragma once

// The start sequence shared by the library's capture and the helper's capture: version and
// permission checks, the content query, the stream for the first display and its reports.

#include <memory>
#include <optional>
#include <string>

#include "capture/platform/output_capture.hpp"

namespace quorix::capture {

// The configuration every capture stream is built with.
StreamConfiguration captureStreamConfiguration();

class ScreenCaptureAudioStream : public StreamOutput,
                                 public StreamDelegate,
                                 public std::enable_shared_from_this<ScreenCaptureAudioStream> {
 public:
  ~ScreenCaptureAudioStream() override = default;

  // Returns at once; the version and permission failures are reported before it returns, every
  // other outcome later on a thread of the layer.
  void start();

  void streamDidOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) final;
  void streamDidStopWithError(const std::string& description) final;

 protected:
  // `sampleRunner`: whether the layer may run a buffer's handler on its own thread while the sample
  // queue is idle.
  ScreenCaptureAudioStream(OutputCapture& platform, std::string sampleQueueLabel,
                           QueueRunner sampleRunner = QueueRunner::WorkerOnly);

  virtual void writeReady() = 0;
  virtual void handleAudioBuffer(const SampleBuffer& buffer) = 0;
  virtual void writeError(const std::string& text) = 0;
  // Keeps the stream once its audio output is attached; false when it must be dropped instead.
  virtual bool storeStream(std::shared_ptr<Stream> stream) = 0;

  OutputCapture& platform_;

 private:
  void handleShareableContent(std::optional<ShareableContent> content, std::optional<std::string> error);
  void startStream(const Display& display);
  void handleCaptureStarted(std::optional<std::string> error);

  std::string sampleQueueLabel_;
  QueueRunner sampleRunner_;
};

}  // namespace quorix::capture
