/*
 * Holds the process-wide capture record behind one lock and runs the four capture commands against
 * it. Starting the system channel tries three ways in turn: the in-process library, then the
 * helper process, then a virtual input. Each way gets its own watch, and the first source that
 * works is stored in the record before its watch is armed. A stop clears the channel's flag, takes
 * its watch out of the record, cancels any restart and closes the source. Each command releases
 * the record's lock before replying, and a system start takes the serial start lock before the
 * record's lock.
 */
#include <variant>

#include "audio/capture_settings.hpp"
#include "audio/capture_state.hpp"
#include "audio/channel_restart.hpp"
#include "audio/channels.hpp"
#include "audio/commands.hpp"
#include "audio/devices.hpp"
#include "audio/diagnostics.hpp"

namespace quorix {

namespace audio {

// A function-local static, built on the first call and shared by every caller after that.
CaptureSettings& capture_settings() {
  static CaptureSettings settings;
  return settings;
}

// Each call blocks on the mutex; the caller holds the record until it unlocks the returned lock or
// drops the returned value.
LockedCaptureState capture_state() {
  // Never destroyed: streams and reader threads may outlive static destruction at exit.
  static std::mutex* mutex = new std::mutex;
  static CaptureState* state = new CaptureState;
  return LockedCaptureState{std::unique_lock(*mutex), *state};
}

std::shared_ptr<audio_input::AudioHost> audio_host() { return audio_input::default_host(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Permission words are checked before busy words, so an error that mentions both is classed as a
// permission refusal; an error matching neither keeps `code`. For example, code "X" and error
// "Device or resource busy" give "AUDIO_DEVICE_BUSY:Device or resource busy".
std::string classify_audio_device_error(const std::string& code, const std::string& error) {
  const std::string lowered = ascii_lower(error);
  const auto has = [&](const char* word) { return lowered.find(word) != std::string::npos; };
  std::string result = code;
  if (has("permission") || has("denied") || has("not authorized")) {
    result = "AUDIO_PERMISSION_DENIED";
  } else if (has("busy") || has("in use") || has("exclusive") || has("already in use")) {
    result = "AUDIO_DEVICE_BUSY";
  }
  return result + ":" + error;
}

Result<SystemSource> open_system_source(AppHandle& app, const std::shared_ptr<SharedFlag>& active,
                                        std::stop_token cancel) {
  // Each way has a watch of its own: a way that failed and ended must not count against the one that works.
  auto watch = std::make_shared<SourceWatch>(Channel::System);
  auto in_process = start_in_process_capture(app, watch, cancel);
  if (in_process) return SystemSource{nullptr, std::nullopt, std::move(*in_process), std::move(watch)};
  const std::string& library_failure = in_process.error();
  // A permission refusal or a cancel ends the chain here, so neither the helper nor the virtual
  // input is tried.
  if (library_failure.starts_with("SCREEN_CAPTURE_PERMISSION_DENIED") || cancel.stop_requested()) {
    return fail(library_failure);
  }
  print_err("macOS in-process ScreenCaptureKit system audio failed, falling back to helper: " + library_failure);

  watch = std::make_shared<SourceWatch>(Channel::System);
  auto helper = start_system_audio_helper(app, watch, cancel);
  if (helper) return SystemSource{nullptr, std::move(*helper), std::nullopt, std::move(watch)};
  const std::string first = helper.error();
  if (cancel.stop_requested()) return fail(first);
  print_err("macOS ScreenCaptureKit system audio failed, falling back to virtual input: " + first);

  watch = std::make_shared<SourceWatch>(Channel::System);
  auto virtual_input = start_virtual_input_capture(app, active, watch);
  // The virtual input gets no cancel token, and its failure is reported after the helper's error,
  // not the library's.
  if (!virtual_input.stream) return fail(first + "; fallback:" + virtual_input.error);
  return SystemSource{std::move(virtual_input.stream), std::nullopt, std::nullopt, std::move(watch)};
}

CaptureResult start_system_audio(AppHandle& app, CaptureState& state) {
  // The channel is already on, so the call reports success and leaves the running source
  // untouched.
  if (state.system_active->get()) return std::nullopt;
  // The start holds the loop's thread through its waits: a request to end must end them.
  auto source = open_system_source(app, state.system_active, app.exit_requested());
  if (!source) return std::move(source).error();
  state.system_active->set(true);
  state.system_stream = std::move(source->stream);
  state.in_process = std::move(source->in_process);
  state.helper = std::move(source->helper);
  state.system_watch = std::move(source->watch);
  state.system_watch->arm();
  // The restarter reads `app` to reopen a dead source; while it is null, a restart only reaps the
  // old source.
  state.app = &app;
  return std::nullopt;
}

// A moved-from std::optional stays engaged, so these resets are what leave the record empty. The
// watch stays in the record, and the returned source carries none.
SystemSource take_system_source(CaptureState& state) {
  SystemSource source{std::move(state.system_stream), std::move(state.helper), std::move(state.in_process), nullptr};
  state.system_stream.reset();
  state.helper.reset();
  state.in_process.reset();
  return source;
}

void close_system_source(SystemSource source) {
  source.stream.reset();
  if (source.in_process) stop_running_in_process_capture(std::move(*source.in_process));
  if (source.helper) stop_system_audio_helper(std::move(*source.helper));
}

void stop_system_audio(CaptureState& state) {
  state.system_active->set(false);
  // Taking the watch out of the record is what makes a restart under way give up, because the
  // restart compares the record's watch with the dead one. cancel_restart then wakes that
  // restart's wait.
  if (auto watch = std::move(state.system_watch)) watch->disarm();
  cancel_restart(Channel::System);
  close_system_source(take_system_source(state));
}

void stop_microphone(CaptureState& state) {
  state.mic_active->set(false);
  if (auto watch = std::move(state.mic_watch)) watch->disarm();
  cancel_restart(Channel::Mic);
  if (auto stream = std::move(state.mic_stream)) stream.reset();
}

}  // namespace audio

namespace {

std::string unknown_channel(const std::string& channel) { return "UNKNOWN_CHANNEL:" + channel; }

}  // namespace

void start_audio_capture(const CommandCall& call) {
  const auto channel = read_arg<std::string>(call, "channel");
  // With no channel argument the command ends here, without locking the record or replying itself.
  if (!channel) return;
  auto locked = audio::capture_state();
  audio::CaptureResult result;
  if (*channel == "system") {
    if (!locked.state.system_active->get()) {
      // A restart that was under way may still hold the library's one capture: wait for it to let
      // go (the channel's stop has cancelled it), taking the locks in their order.
      locked.lock.unlock();
      // Held to the end of this block, through the whole system start.
      const auto serial = audio::lock_system_starts();
      locked.lock.lock();
      result = audio::start_system_audio(*call.app, locked.state);
    }
  } else if (*channel == "mic") {
    if (!locked.state.mic_active->get()) result = audio::start_microphone_capture(*call.app, locked.state);
  } else {
    result = unknown_channel(*channel);
  }
  // The reply is sent after unlocking, so the record is never held while replying.
  locked.lock.unlock();
  if (result) {
    call.reply->reject(*result);
  } else {
    call.reply->resolve(*channel + " 音频采集已启动");
  }
}

void stop_audio_capture(const CommandCall& call) {
  const auto channel = read_arg<std::string>(call, "channel");
  if (!channel) return;
  auto locked = audio::capture_state();
  if (*channel == "mic") {
    // A stop on an idle channel still runs and still replies with success.
    audio::stop_microphone(locked.state);
  } else if (*channel == "system") {
    audio::stop_system_audio(locked.state);
  } else {
    locked.lock.unlock();
    call.reply->reject(unknown_channel(*channel));
    return;
  }
  locked.lock.unlock();
  call.reply->resolve(*channel + " 音频采集已停止");
}

void get_capture_status(const CommandCall& call) {
  auto locked = audio::capture_state();
  Json status = Json::object();
  // These are snapshots of the flags; a channel being restarted still reads as capturing.
  status["mic_capturing"] = locked.state.mic_active->get();
  status["system_capturing"] = locked.state.system_active->get();
  locked.lock.unlock();
  call.reply->resolve(status);
}

// The device listing never takes the record's lock.
void get_audio_devices(const CommandCall& call) { call.reply->resolve(audio::list_audio_devices()); }

}  // namespace quorix
