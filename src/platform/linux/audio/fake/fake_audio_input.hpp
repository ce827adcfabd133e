#pragma once

// A scripted audio input layer for unit tests: devices of any sample format, every step able to
// fail with a given text, and streams that tests feed by hand.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/audio/audio_input.hpp"

namespace quorix::audio_input {

// What one built stream holds; shared with the test so it can push buffers after the build.
class FakeStreamState {
 public:
  // Delivers a buffer as the server thread would; false when the stream was released.
  bool push(const SampleData& data);
  bool fail(const std::string& error);
  bool playing() const { return playing_.load(); }
  bool released() const { return released_.load(); }
  StreamConfig config;
  SampleFormat format = SampleFormat::F32;

 private:
  friend class FakeStream;
  friend class FakeDevice;
  mutable std::mutex mutex_;
  DataHandler on_data_;
  ErrorHandler on_error_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> released_{false};
};

struct FakeDeviceSetup {
  std::optional<std::string> name;
  bool supports_input = true;
  InputConfig config{2, 48000, SampleFormat::F32};
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
};

class FakeDevice final : public InputDevice {
 public:
  explicit FakeDevice(FakeDeviceSetup setup) : setup_(std::move(setup)) {}
  std::optional<std::string> name() const override { return setup_.name; }
  bool supports_input() const override { return setup_.supports_input; }
  Result<InputConfig> default_input_config() const override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                          DataHandler on_data, ErrorHandler on_error) override;
  // Every stream built on this device, in order.
  std::vector<std::shared_ptr<FakeStreamState>> streams() const;

 private:
  FakeDeviceSetup setup_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeStreamState>> streams_;
};

class FakeHost final : public AudioHost {
 public:
  std::string name() const override { return "FakeAudio"; }
  Result<std::vector<std::shared_ptr<InputDevice>>> devices() override;
  std::shared_ptr<InputDevice> default_input_device() override;

  std::shared_ptr<FakeDevice> add(FakeDeviceSetup setup);
  void set_default(std::shared_ptr<FakeDevice> device);
  void set_enumeration_error(std::optional<std::string> error);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  std::shared_ptr<FakeDevice> default_;
  std::optional<std::string> enumeration_error_;
};

}  // namespace quorix::audio_input
