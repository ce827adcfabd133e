#pragma once

// The helper program's capture: reports as JSON lines on standard output, one per event.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_stream.hpp"

namespace quorix::capture {

struct HelperEvent {
  std::string event;
  std::optional<std::string> data;
  std::optional<std::vector<float>> waveform;
  std::optional<std::string> error;
};

// The compact line without its line feed; throws when the event cannot be encoded (text that is not
// UTF-8).
std::string encodeHelperEvent(const HelperEvent& event);
// A finite number as the shortest text that reads back as the same double, laid out as Python's repr
// does (fixed notation from 1e-4 up to 1e16, exponent otherwise), so that the script writes the same.
std::string formatNumber(double value);
// The "pcm" line with its line feed, the levels in the shortest text that reads back as the same
// 32-bit float: one allocation. Throws on a level that is not finite.
std::string encodePcmLine(std::span<const std::int16_t> samples, std::span<const float> levels);
// The same line into `line`, replacing what it held and keeping its room.
void writePcmLine(std::string& line, std::span<const std::int16_t> samples, std::span<const float> levels);
// Reads the same form back; nothing when it is not one.
std::optional<HelperEvent> decodeHelperEvent(std::string_view line);

// Where the helper's lines and its exit go; the process's own by default.
struct HelperOutput {
  std::function<void(const std::string& bytes)> writeStdout;
  std::function<void(const std::string& bytes)> writeStderr;
  std::function<void(int status)> exitProcess;
};
HelperOutput processHelperOutput();

class SystemAudioCapture final : public ScreenCaptureAudioStream {
 public:
  explicit SystemAudioCapture(OutputCapture& platform, HelperOutput output = processHelperOutput());

  void writeEvent(const HelperEvent& event);

 protected:
  void writeReady() override;
  void handleAudioBuffer(const SampleBuffer& buffer) override;
  // Writes the error line, then ends the process with status 1.
  void writeError(const std::string& text) override;
  bool storeStream(std::shared_ptr<Stream> stream) override;

 private:
  std::shared_ptr<Stream> stream_;  // written once, before the stream starts
  HelperOutput output_;
  // The sample queue's working room, kept from buffer to buffer: a line costs no allocation.
  std::vector<std::int16_t> samples_;
  std::vector<float> levels_;
  std::string line_;
};

}  // namespace quorix::capture
