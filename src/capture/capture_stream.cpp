/*
 * Runs the start sequence of an audio capture stream through the OutputCapture layer and routes
 * each outcome to the subclass's writeReady, writeError, storeStream and handleAudioBuffer. start
 * checks audio support and permission itself; the content query, the stream for the first display,
 * attaching its audio output, storing it and starting capture follow in callbacks of the layer.
 * Each callback holds only a weak pointer, so once the stream object is released the rest of the
 * sequence is dropped without a report.
 */
#include "capture/capture_stream.hpp"

namespace quorix::capture {

// The video part is kept small, a 2 by 2 frame without cursor; audio comes at 16000 Hz in one
// channel, excluding this process's own audio.
StreamConfiguration captureStreamConfiguration() {
  StreamConfiguration configuration;
  configuration.width = 2;
  configuration.height = 2;
  configuration.minimumFrameInterval = FrameInterval{1, 1};
  configuration.showsCursor = false;
  configuration.capturesAudio = true;
  configuration.excludesCurrentProcessAudio = true;
  configuration.sampleRate = 16000;
  configuration.channelCount = 1;
  return configuration;
}

ScreenCaptureAudioStream::ScreenCaptureAudioStream(OutputCapture& platform, std::string sampleQueueLabel,
                                                   QueueRunner sampleRunner)
    : platform_(platform), sampleQueueLabel_(std::move(sampleQueueLabel)), sampleRunner_(sampleRunner) {}

void ScreenCaptureAudioStream::start() {
  if (!platform_.supportsAudioCapture()) {
    writeError("screencapturekit_audio_requires_macos_13");
    return;
  }
  // Access is requested only when the preflight fails; a refused request reports the error and
  // stops the sequence.
  if (!platform_.preflightScreenCaptureAccess() && !platform_.requestScreenCaptureAccess()) {
    writeError("screen_capture_permission_denied");
    return;
  }
  std::weak_ptr<ScreenCaptureAudioStream> weak = weak_from_this();
  platform_.getShareableContent(false, true,
                                [weak](std::optional<ShareableContent> content, std::optional<std::string> error) {
                                  if (auto self = weak.lock())
                                    self->handleShareableContent(std::move(content), std::move(error));
                                });
}

void ScreenCaptureAudioStream::handleShareableContent(std::optional<ShareableContent> content,
                                                      std::optional<std::string> error) {
  if (error) {
    writeError("shareable_content_failed:" + *error);
    return;
  }
  // Absent content and an empty display list both report no_display_available; only the first
  // display is captured.
  if (!content || content->displays.empty()) {
    writeError("no_display_available");
    return;
  }
  startStream(content->displays.front());
}

void ScreenCaptureAudioStream::startStream(const Display& display) {
  const ContentFilter filter{display, {}};
  std::shared_ptr<Stream> stream = platform_.makeStream(filter, captureStreamConfiguration(), weak_from_this());
  // This object is both the stream's delegate and its audio output; buffers arrive on a serial
  // queue built from the label and runner.
  if (auto error = stream->addStreamOutput(weak_from_this(), StreamOutputType::Audio,
                                           std::make_shared<SerialQueue>(sampleQueueLabel_, sampleRunner_))) {
    writeError("add_audio_output_failed:" + *error);
    return;
  }
  // When the subclass refuses the stream, capture is never started and nothing more is reported
  // from here.
  if (!storeStream(stream)) return;
  std::weak_ptr<ScreenCaptureAudioStream> weak = weak_from_this();
  stream->startCapture([weak](std::optional<std::string> error) {
    if (auto self = weak.lock()) self->handleCaptureStarted(std::move(error));
  });
}

void ScreenCaptureAudioStream::handleCaptureStarted(std::optional<std::string> error) {
  if (error) {
    writeError("start_capture_failed:" + *error);
    return;
  }
  writeReady();
}

void ScreenCaptureAudioStream::streamDidOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) {
  // Buffers of other output types are ignored, and so is everything when the layer reports no
  // audio support.
  if (type != StreamOutputType::Audio || !platform_.supportsAudioCapture()) return;
  handleAudioBuffer(buffer);
}

// A stop reported by the stream, at any point after it was made, reaches the subclass as an error
// text.
void ScreenCaptureAudioStream::streamDidStopWithError(const std::string& description) {
  writeError("stream_stopped:" + description);
}

}  // namespace quorix::capture
