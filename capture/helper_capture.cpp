/*
 * Turns captured system audio into newline-terminated JSON event lines on standard output.
 * SystemAudioCapture receives sample buffers from its audio stream base, packs the 16-bit PCM as
 * base64 with a waveform, and passes each event through encodeHelperEvent and writeEvent to its
 * HelperOutput sinks; decodeHelperEvent reads such a line back. All real output goes through
 * writeWhole, whose single static mutex serialises writes from every thread. writeError ends the
 * process after trying to write its line.
 */
#include "capture/helper_capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "capture/sample_conversion.hpp"
#include "support/base64.hpp"

namespace quorix::capture {

namespace {

// One write per line where the system allows, and never two lines interleaved.
void writeWhole(int fd, const std::string& bytes) {
  // One lock for every descriptor, so a stderr line and a stdout line are never written at the
  // same time either.
  static std::mutex outputLock;
  std::lock_guard lock(outputLock);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A call interrupted by a signal is retried; any other failure or a zero-byte write drops the
    // rest of the line silently.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Partial writes advance the offset, and the loop writes what remains.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// The shortest text that reads back as the same double, laid out as Python's repr does (fixed
// notation from 1e-4 up to 1e16, exponent otherwise), so that the script writes the same lines.
std::string formatNumber(double value) {
  // NaN and infinities have no JSON form; the throw reaches writeEvent, which drops the event.
  if (!std::isfinite(value)) throw std::domain_error("number is not finite");
  char buffer[64];
  // Scientific mode with no precision gives the shortest round-tripping digits, e.g. 1234.5
  // becomes "1.2345e+03".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  std::string sign;
  if (text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const std::size_t e = text.find('e');
  std::string digits = text.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(text.substr(e + 1));
  // Traced: "1.2345e+03" gives digits 12345, exponent 3, point 4, count 5, so the last fixed
  // branch yields 1234.5; 100.0 gives digits 1 and point 3, padded to "100.0"; 0.00012 gives point
  // -3 and "0.00012".
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  // Fixed notation covers exponents -4 through 15; 1e-5 (point -4) and 1e16 (point 17) fall
  // through and print as 1e-05 and 1e+16.
  if (point > -4 && point <= 16) {
    if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    if (point >= count)
      return sign + digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  std::string mantissa = digits.substr(0, 1);
  if (count > 1) mantissa += "." + digits.substr(1);
  // The exponent is padded to at least two digits.
  const int magnitude = exponent < 0 ? -exponent : exponent;
  return sign + mantissa + (exponent < 0 ? "e-" : "e+") + (magnitude < 10 ? "0" : "") +
         std::to_string(magnitude);
}

// Keys come in a fixed order (event, data, waveform, error), and absent optionals are left out
// rather than written as null.
std::string encodeHelperEvent(const HelperEvent& event) {
  // Strings through the JSON library (it refuses text that is not UTF-8); numbers as above.
  const auto text = [](const std::string& value) { return nlohmann::json(value).dump(); };
  std::string line = "{\"event\":" + text(event.event);
  if (event.data) line += ",\"data\":" + text(*event.data);
  if (event.waveform) {
    line += ",\"waveform\":[";
    for (std::size_t i = 0; i < event.waveform->size(); ++i) {
      if (i > 0) line += ',';
      // Each float is widened first, so it prints with the shortest digits of its double value,
      // which can be more digits than the float itself needs.
      line += formatNumber(static_cast<double>((*event.waveform)[i]));
    }
    line += ']';
  }
  if (event.error) line += ",\"error\":" + text(*event.error);
  line += '}';
  return line;
}

// Returns nothing when the line is not JSON, not an object, or lacks a string event; a present
// field of the wrong type rejects the whole line, while a null field counts as absent.
std::optional<HelperEvent> decodeHelperEvent(std::string_view line) {
  // The false argument makes parse return a discarded value instead of throwing on malformed text.
  const auto object = nlohmann::json::parse(line, nullptr, false);
  if (!object.is_object() || !object.contains("event") || !object["event"].is_string()) return std::nullopt;
  HelperEvent event;
  event.event = object["event"].get<std::string>();
  try {
    if (object.contains("data") && !object["data"].is_null()) event.data = object["data"].get<std::string>();
    if (object.contains("waveform") && !object["waveform"].is_null()) {
      event.waveform = object["waveform"].get<std::vector<float>>();
    }
    if (object.contains("error") && !object["error"].is_null())
      event.error = object["error"].get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return event;
}

// Wires the process's real sinks: whole-line writes to the two standard descriptors and an
// immediate exit.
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

// An event that cannot be encoded becomes a fixed marker on stderr and never reaches stdout; the
// newline is added only after encoding succeeds.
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

void SystemAudioCapture::writeReady() {
  // Encodes as the event name alone, since all three optional fields are empty.
  writeEvent(HelperEvent{"ready", {}, {}, {}});
}

void SystemAudioCapture::writeError(const std::string& text) {
  writeEvent(HelperEvent{"error", {}, {}, text});
  // Exit with status 1 follows even when the error line could not be encoded.
  output_.exitProcess(1);
}

void SystemAudioCapture::handleAudioBuffer(const SampleBuffer& buffer) {
  const std::vector<std::int16_t> samples = pcmSamples(buffer);
  // A buffer that converts to no samples produces no event.
  if (samples.empty()) return;
  // Samples in memory order as little-endian 16-bit values.
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (std::int16_t sample : samples) {
    const auto value = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<char>(value & 0xFF));
    // Example: -2 is 0xFFFE as unsigned, written as byte FE then FF.
    bytes.push_back(static_cast<char>(value >> 8));
  }
  writeEvent(HelperEvent{"pcm", quorix::base64_encode(bytes), waveformSamples(samples), {}});
}

bool SystemAudioCapture::storeStream(std::shared_ptr<Stream> stream) {
  // Keeps the stream alive with this object and always reports success.
  stream_ = std::move(stream);
  return true;
}

}  // namespace quorix::capture
