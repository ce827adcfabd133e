#pragma once

// The audio input layer: the few things capture needs from the sound server, with no server
// header in sight. One implementation over libpulse, one fake for tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quorix::audio_input {

enum class SampleFormat { I16, U16, F32, I32 };

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// Channels and rate of a stream; the buffer size is always the layer's default.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// A value or the layer's error text.
template <typename T>
struct Result {
  std::optional<T> value;
  std::string error;
  static Result ok(T v) { return Result{std::move(v), {}}; }
  static Result fail(std::string e) { return Result{std::nullopt, std::move(e)}; }
  explicit operator bool() const { return value.has_value(); }
};

// Interleaved samples of one buffer, in the stream's sample format.
using SampleData = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;
// Both handlers run on the stream's own serial queue, one buffer at a time in the order recorded, never on
// the sound server's thread.
using DataHandler = std::function<void(const SampleData&)>;
using ErrorHandler = std::function<void(const std::string&)>;

// Releasing a stream stops it; no handler runs once the destructor has returned. A handler may release
// its own stream: the release then returns at once and that handler is the last.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::optional<std::string> play() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::optional<std::string> name() const = 0;
  virtual bool supports_input() const = 0;
  virtual Result<InputConfig> default_input_config() const = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                                  DataHandler on_data, ErrorHandler on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual std::string name() const = 0;
  // Input devices in the server's order; fails as a whole when the server cannot be asked.
  virtual Result<std::vector<std::shared_ptr<InputDevice>>> devices() = 0;
  virtual std::shared_ptr<InputDevice> default_input_device() = 0;
};

// The host capture uses: the PulseAudio host unless another was installed.
std::shared_ptr<AudioHost> default_host();
// Replaces the host (tests install the fake); nullptr goes back to PulseAudio.
void set_default_host(std::shared_ptr<AudioHost> host);

}  // namespace quorix::audio_input
