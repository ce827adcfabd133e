#include "capture/helper_capture.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <mutex>
#include <nlohmann/json.hpp>

#include "capture/sample_conversion.hpp"
#include "support/base64.hpp"

namespace quorix::capture {

namespace {

// One write per line where the system allows, and never two lines interleaved.
void writeWhole(int fd, const std::string& bytes) {
  static std::mutex outputLock;
  std::lock_guard lock(outputLock);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string encodeHelperEvent(const HelperEvent& event) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["event"] = event.event;
  if (event.data) object["data"] = *event.data;
  if (event.waveform) {
    auto& levels = object["waveform"] = nlohmann::ordered_json::array();
    for (float level : *event.waveform) {
      // JSON has no form for these; the script's encoder refuses them the same way.
      if (!std::isfinite(level)) throw std::domain_error("level is not a finite number");
      levels.push_back(static_cast<double>(level));
    }
  }
  if (event.error) object["error"] = *event.error;
  return object.dump();
}

std::optional<HelperEvent> decodeHelperEvent(std::string_view line) {
  const auto object = nlohmann::json::parse(line, nullptr, false);
  if (!object.is_object() || !object.contains("event") || !object["event"].is_string()) return std::nullopt;
  HelperEvent event;
  event.event = object["event"].get<std::string>();
  try {
    if (object.contains("data") && !object["data"].is_null()) event.data = object["data"].get<std::string>();
    if (object.contains("waveform") && !object["waveform"].is_null()) {
      event.waveform = object["waveform"].get<std::vector<float>>();
    }
    if (object.contains("error") && !object["error"].is_null()) event.error = object["error"].get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return event;
}

HelperOutput processHelperOutput() {
  return HelperOutput{
      [](const std::string& bytes) { writeWhole(STDOUT_FILENO, bytes); },
      [](const std::string& bytes) { writeWhole(STDERR_FILENO, bytes); },
      // Other threads are still running: leave without running destructors under them.
      [](int status) { ::_exit(status); },
  };
}

SystemAudioCapture::SystemAudioCapture(OutputCapture& platform, HelperOutput output)
    : ScreenCaptureAudioStream(platform, "quorix.system-audio"), output_(std::move(output)) {}

void SystemAudioCapture::writeEvent(const HelperEvent& event) {
  std::string line;
  try {
    line = encodeHelperEvent(event);
  } catch (const std::exception&) {
    output_.writeStderr("encode_event_failed\n");
    return;
  }
  line += '\n';
  output_.writeStdout(line);
}

void SystemAudioCapture::writeReady() { writeEvent(HelperEvent{"ready", {}, {}, {}}); }

void SystemAudioCapture::writeError(const std::string& text) {
  writeEvent(HelperEvent{"error", {}, {}, text});
  output_.exitProcess(1);
}

void SystemAudioCapture::handleAudioBuffer(const SampleBuffer& buffer) {
  const std::vector<std::int16_t> samples = pcmSamples(buffer);
  if (samples.empty()) return;
  // Samples in memory order as little-endian 16-bit values.
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (std::int16_t sample : samples) {
    const auto value = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  writeEvent(HelperEvent{"pcm", quorix::base64_encode(bytes), waveformSamples(samples), {}});
}

bool SystemAudioCapture::storeStream(std::shared_ptr<Stream> stream) {
  stream_ = std::move(stream);
  return true;
}

}  // namespace quorix::capture
