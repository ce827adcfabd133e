/*
 * Implements the scripted test host. FakeHost hands out FakeDevices built from a FakeDeviceSetup.
 * Each device's build_input_stream records a shared FakeStreamState and then returns a FakeStream
 * that wraps the same state. The test keeps the state through FakeDevice::streams() and drives the
 * stream's handlers with push and fail. The stream's destructor marks the state released and
 * clears its handlers, so later pushes and failures return false. Each error text set in the setup
 * makes the matching step fail with that text.
 */
#include "platform/linux/audio/fake/fake_audio_input.hpp"

namespace quorix::audio_input {

class FakeStream final : public InputStream {
 public:
  FakeStream(std::shared_ptr<FakeStreamState> state, std::optional<std::string> play_error)
      : state_(std::move(state)), play_error_(std::move(play_error)) {}
  // Runs under the state's mutex, which push and fail also hold, so it never clears the handlers
  // while another thread is calling them.
  ~FakeStream() override {
    std::lock_guard lock(state_->mutex_);
    state_->released_ = true;
    state_->playing_ = false;
    state_->on_data_ = nullptr;
    state_->on_error_ = nullptr;
  }
  std::optional<std::string> play() override {
    // A scripted play error comes back on every call, and playing stays false.
    if (play_error_) return play_error_;
    state_->playing_ = true;
    return std::nullopt;
  }

 private:
  std::shared_ptr<FakeStreamState> state_;
  std::optional<std::string> play_error_;
};

bool FakeStreamState::push(const SampleData& data) {
  std::lock_guard lock(mutex_);
  // The handler is called with the lock held; without a data handler or after release, nothing is
  // delivered.
  if (released_ || !on_data_) return false;
  on_data_(data);
  return true;
}

bool FakeStreamState::fail(const std::string& error) {
  std::lock_guard lock(mutex_);
  if (released_ || !on_error_) return false;
  on_error_(error);
  return true;
}

Result<InputConfig> FakeDevice::default_input_config() const {
  // config_error takes precedence over config, whatever config holds.
  if (setup_.config_error) return Result<InputConfig>::fail(*setup_.config_error);
  return Result<InputConfig>::ok(setup_.config);
}

Result<std::unique_ptr<InputStream>> FakeDevice::build_input_stream(const StreamConfig& config, SampleFormat format,
                                                                    DataHandler on_data, ErrorHandler on_error) {
  using R = Result<std::unique_ptr<InputStream>>;
  // Fails before any state is made, so a failed build never shows up in streams().
  if (setup_.build_error) return R::fail(*setup_.build_error);
  // Held by the device's list, the returned stream and any test that asked for streams(), so it
  // outlives the stream itself.
  auto state = std::make_shared<FakeStreamState>();
  state->config = config;
  state->format = format;
  state->on_data_ = std::move(on_data);
  state->on_error_ = std::move(on_error);
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(state);
  }
  return R::ok(std::make_unique<FakeStream>(state, setup_.play_error));
}

std::vector<std::shared_ptr<FakeStreamState>> FakeDevice::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

Result<std::vector<std::shared_ptr<InputDevice>>> FakeHost::devices() {
  std::lock_guard lock(mutex_);
  if (enumeration_error_) return Result<std::vector<std::shared_ptr<InputDevice>>>::fail(*enumeration_error_);
  // Copies the FakeDevice pointers into InputDevice pointers; an enumeration error set beforehand
  // replaces the whole list.
  return Result<std::vector<std::shared_ptr<InputDevice>>>::ok({devices_.begin(), devices_.end()});
}

std::shared_ptr<InputDevice> FakeHost::default_input_device() {
  std::lock_guard lock(mutex_);
  return default_;
}

std::shared_ptr<FakeDevice> FakeHost::add(FakeDeviceSetup setup) {
  // Built outside the lock, since only the list itself is shared.
  auto device = std::make_shared<FakeDevice>(std::move(setup));
  std::lock_guard lock(mutex_);
  devices_.push_back(device);
  return device;
}

void FakeHost::set_default(std::shared_ptr<FakeDevice> device) {
  std::lock_guard lock(mutex_);
  default_ = std::move(device);
}

void FakeHost::set_enumeration_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(error);
}

}  // namespace quorix::audio_input
