#include "capture/helper_capture.hpp"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "capture/sample_conversion.hpp"
#include "support/base64.hpp"
#include "support/json_text.hpp"

namespace quorix::capture {

namespace {

// One write per line where the system allows, and never two lines interleaved. False on a write error.
bool writeWhole(int fd, const std::string& bytes) {
  static std::mutex outputLock;
  std::lock_guard lock(outputLock);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A line that cannot be encoded is dropped and said so on standard error. encode(line) fills `line`.
template <typename Encode>
void writeEncoded(const HelperOutput& output, std::string& line, Encode encode) {
  try {
    encode(line);
  } catch (const std::exception&) {
    output.writeStderr("encode_event_failed\n");
    return;
  }
  output.writeStdout(line);
}

}  // namespace

std::string formatNumber(double value) {
  char buffer[kNumberTextMax];
  return std::string(buffer, write_number(buffer, value, NumberLayout::Python));
}

namespace {

// Room for the members around the variable parts, and the line feed.
constexpr std::size_t kLineFrame = 48;

void appendLevels(std::string& line, std::span<const float> levels) {
  line += ",\"waveform\":[";
  // The buffer's levels fit on the stack; longer lists (from other callers) go in pieces.
  char buffer[kWaveformBucketCount * (kNumberTextMax + 1)];
  char* out = buffer;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (out + kNumberTextMax + 1 > buffer + sizeof buffer) {
      line.append(buffer, out);
      out = buffer;
    }
    if (i > 0) *out++ = ',';
    out = write_number(out, levels[i], NumberLayout::Python);
  }
  line.append(buffer, out);
  line += ']';
}

}  // namespace

std::string encodeHelperEvent(const HelperEvent& event) {
  std::size_t size = kLineFrame + event.event.size();
  if (event.data) size += event.data->size();
  if (event.waveform) size += event.waveform->size() * (kNumberTextMax + 1);
  if (event.error) size += event.error->size();
  std::string line;
  line.reserve(size);
  line += "{\"event\":";
  append_json_string(line, event.event);
  if (event.data) {
    line += ",\"data\":";
    append_json_string(line, *event.data);
  }
  if (event.waveform) appendLevels(line, *event.waveform);
  if (event.error) {
    line += ",\"error\":";
    append_json_string(line, *event.error);
  }
  line += '}';
  return line;
}

std::string encodePcmLine(std::span<const std::int16_t> samples, std::span<const float> levels) {
  std::string line;
  writePcmLine(line, samples, levels);
  return line;
}

void writePcmLine(std::string& line, std::span<const std::int16_t> samples, std::span<const float> levels) {
  const std::size_t bytes = samples.size() * 2;
  line.clear();
  line.reserve(kLineFrame + base64_length(bytes) + levels.size() * (kNumberTextMax + 1));
  line += R"({"event":"pcm","data":")";
  // The samples as little-endian 16-bit values, which is their memory order here.
  static_assert(std::endian::native == std::endian::little);
  base64_append(line, reinterpret_cast<const std::uint8_t*>(samples.data()), bytes);
  line += '"';
  appendLevels(line, levels);
  line += "}\n";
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
      // Nobody reads the lines any more (the program is gone): capturing on would be for no one.
      [](const std::string& bytes) {
        if (!writeWhole(STDOUT_FILENO, bytes)) ::_exit(1);
      },
      [](const std::string& bytes) { (void)writeWhole(STDERR_FILENO, bytes); },
      // Other threads are still running: leave without running destructors under them.
      [](int status) { ::_exit(status); },
  };
}

SystemAudioCapture::SystemAudioCapture(OutputCapture& platform, HelperOutput output)
    // A buffer's handler only writes one line to standard output: on the sound server's thread it
    // costs no second thread's wake per buffer.
    : ScreenCaptureAudioStream(platform, "quorix.system-audio", QueueRunner::PosterWhenIdle),
      output_(std::move(output)) {}

void SystemAudioCapture::writeEvent(const HelperEvent& event) {
  std::string line;
  writeEncoded(output_, line, [&](std::string& out) { out = encodeHelperEvent(event) + '\n'; });
}

void SystemAudioCapture::writeReady() { writeEvent(HelperEvent{"ready", {}, {}, {}}); }

void SystemAudioCapture::writeError(const std::string& text) {
  writeEvent(HelperEvent{"error", {}, {}, text});
  output_.exitProcess(1);
}

// On the sample queue, one buffer at a time.
void SystemAudioCapture::handleAudioBuffer(const SampleBuffer& buffer) {
  pcmSamples(buffer, samples_);
  if (samples_.empty()) return;
  waveformSamples(samples_, levels_);
  writeEncoded(output_, line_, [&](std::string& out) { writePcmLine(out, samples_, levels_); });
}

bool SystemAudioCapture::storeStream(std::shared_ptr<Stream> stream) {
  stream_ = std::move(stream);
  return true;
}

}  // namespace quorix::capture
