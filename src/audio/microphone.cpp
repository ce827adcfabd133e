#include <dlfcn.h>

#include "audio/channels.hpp"
#include "audio/conversion.hpp"
#include "audio/diagnostics.hpp"
#include "audio/library_binding.hpp"

namespace quorix::audio {

namespace {

constexpr const char* kDenied = "AUDIO_PERMISSION_DENIED";

CaptureResult ask_library(void* library) {
  const auto lookup = [&](const char* name) -> std::variant<MicrophonePermissionFn, std::string> {
    auto found = load_library_symbol(library, name);
    if (auto* failure = std::get_if<std::string>(&found)) {
      return std::string(kDenied) + ":permission_helper_symbol_failed:" + *failure;
    }
    return reinterpret_cast<MicrophonePermissionFn>(std::get<void*>(found));
  };
  auto status_fn = lookup("quorix_microphone_authorization_status");
  if (auto* failure = std::get_if<std::string>(&status_fn)) return *failure;
  const std::int32_t status = std::get<MicrophonePermissionFn>(status_fn)();
  if (status == 1) return std::nullopt;
  if (status == 0) return std::string(kDenied) + ":microphone_access_denied";
  if (status != 2) return std::string(kDenied) + ":microphone_unknown_authorization_status:" + std::to_string(status);
  auto request_fn = lookup("quorix_request_microphone_access");
  if (auto* failure = std::get_if<std::string>(&request_fn)) return *failure;
  // Blocks until the user has answered; there is no time limit.
  const std::int32_t answer = std::get<MicrophonePermissionFn>(request_fn)();
  if (answer == 1) return std::nullopt;
  if (answer == 0) return std::string(kDenied) + ":microphone_access_denied";
  return std::string(kDenied) + ":microphone_request_unknown_status:" + std::to_string(answer);
}

}  // namespace

CaptureResult check_microphone_permission(const AppHandle& app) {
  const auto path = find_system_audio_library(app);
  if (!path) {
    print_out("macOS microphone permission helper library not found; falling back to " + audio_host()->name());
    return std::nullopt;
  }
  const std::string text = lossy_utf8(path->native());
  if (text.find('\0') != std::string::npos) return std::string(kDenied) + ":invalid_library_path";
  void* library = ::dlopen(text.c_str(), RTLD_NOW);
  if (library == nullptr) return std::string(kDenied) + ":permission_helper_dlopen_failed:" + last_library_error();
  CaptureResult result = ask_library(library);
  ::dlclose(library);
  return result;
}

CaptureResult start_microphone_capture(AppHandle& app, CaptureState& state) {
  if (auto denied = check_microphone_permission(app)) return denied;
  const auto device = audio_host()->default_input_device();
  if (!device) return std::string("MIC_DEVICE_NOT_FOUND");
  const auto config = device->default_input_config();
  if (!config) return classify_stream_config_error("MIC_DEFAULT_INPUT_CONFIG_FAILED", config.error);
  const audio_input::StreamConfig stream_config{config.value->channels, config.value->sample_rate};
  auto handler = input_data_callback("mic", config.value->format,
                                     InputStreamCallback{&app, state.mic_active, stream_config.sample_rate,
                                                         stream_config.channels});
  if (!handler) return std::string("UNSUPPORTED_SAMPLE_FORMAT");
  auto built = device->build_input_stream(stream_config, config.value->format, std::move(handler),
                                          &report_microphone_stream_error);
  if (!built) return classify_build_stream_error("MIC_BUILD_INPUT_STREAM_FAILED", built.error);
  auto stream = std::move(*built.value);
  if (auto error = stream->play()) return classify_play_stream_error("MIC_STREAM_PLAY_FAILED", *error);
  state.mic_active->set(true);
  state.mic_stream.reset();
  state.mic_stream = std::move(stream);
  return std::nullopt;
}

}  // namespace quorix::audio
