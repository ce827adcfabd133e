#pragma once

// The output-capture layer: the few screen-capture operations the capture classes need, shaped after
// the macOS framework they were designed against. One implementation reads the monitor of the
// PulseAudio default sink; a fake drives every outcome for tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/pulse/serial_queue.hpp"

namespace quorix::capture {

// Stream basic description of an audio buffer.
constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
constexpr std::uint32_t kAudioFormatFlagIsFloat = 1U << 0;
constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1U << 2;
constexpr std::uint32_t kAudioFormatFlagIsPacked = 1U << 3;

struct StreamBasicDescription {
  std::uint32_t formatId = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t bitsPerChannel = 0;
  std::uint32_t channelsPerFrame = 0;
};

// One buffer of a buffer list; `data` is not necessarily aligned for its sample type.
struct AudioBuffer {
  std::uint32_t channelCount = 0;
  std::uint32_t byteSize = 0;
  const void* data = nullptr;
};

// A delivered sample buffer, valid for the duration of the call that hands it over.
struct SampleBuffer {
  bool hasFormatDescription = true;
  std::optional<StreamBasicDescription> streamDescription;
  bool bufferListAvailable = true;  // false: the buffer list cannot be fetched at all
  std::vector<AudioBuffer> buffers;
};

enum class StreamOutputType { Screen, Audio };

struct Display {
  std::string sinkName;           // the default sink
  std::string monitorSourceName;  // what the stream records
};

struct ShareableContent {
  std::vector<Display> displays;
};

struct ContentFilter {
  Display display;
  std::vector<std::string> excludedWindows;
};

struct FrameInterval {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
};

struct StreamConfiguration {
  int width = 0;
  int height = 0;
  FrameInterval minimumFrameInterval;
  bool showsCursor = true;
  bool capturesAudio = false;
  bool excludesCurrentProcessAudio = false;
  int sampleRate = 48000;
  int channelCount = 2;
};

// Completions carry an error description, or nothing on success.
using Completion = std::function<void(std::optional<std::string> error)>;
using ShareableContentCompletion =
    std::function<void(std::optional<ShareableContent> content, std::optional<std::string> error)>;

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // Called on the sample queue, one buffer at a time.
  virtual void streamDidOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // The stream stopped because of an error, not because it was asked to.
  virtual void streamDidStopWithError(const std::string& description) = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // The stream keeps the output weakly and the queue strongly. Returns an error description.
  virtual std::optional<std::string> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                                     std::shared_ptr<SerialQueue> sampleQueue) = 0;
  virtual std::optional<std::string> removeStreamOutput(const StreamOutput* output, StreamOutputType type) = 0;
  virtual void startCapture(Completion completion) = 0;
  virtual void stopCapture(Completion completion) = 0;
};

class OutputCapture {
 public:
  virtual ~OutputCapture() = default;
  // Whether the running system can capture audio at all.
  virtual bool supportsAudioCapture() = 0;
  virtual bool preflightScreenCaptureAccess() = 0;
  virtual bool requestScreenCaptureAccess() = 0;
  // Completes on a thread of the layer.
  virtual void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                   ShareableContentCompletion completion) = 0;
  // The stream keeps its delegate weakly.
  virtual std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                             std::weak_ptr<StreamDelegate> delegate) = 0;
};

// The layer over the PulseAudio server named by the client library's own settings (PULSE_SERVER).
OutputCapture& pulseOutputCapture();

}  // namespace quorix::capture
