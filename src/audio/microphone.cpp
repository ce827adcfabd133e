/*
 * Checks the microphone permission through the system audio library and then opens, starts and
 * installs a stream on the default input device. `check_microphone_permission` loads the library
 * and asks it for the status, and for access when the status calls for it. `open_microphone`
 * builds and plays the stream, and `start_microphone_capture` stores the stream and its watch in
 * the capture state. Every failure is returned as error text; an empty result means success.
 */
#include "audio/channels.hpp"
#include "audio/conversion.hpp"
#include "audio/diagnostics.hpp"
#include "audio/library_binding.hpp"
#include "support/utf8.hpp"

namespace quorix::audio {

namespace {

constexpr const char* kDenied = "AUDIO_PERMISSION_DENIED";

// Status 1 gives no error, 0 gives the denial, and 2 leads to the access request, whose answer is
// read the same way. Any other value is reported with its number in the text.
CaptureResult ask_library(const SharedLibrary& library) {
  // Both functions have the same type.
  static_assert(std::is_same_v<QuorixMicrophoneAuthorizationStatusFn, QuorixRequestMicrophoneAccessFn>);
  // Both symbols are looked up with one helper, which the static_assert above allows. A missing
  // symbol becomes a denial carrying the loader's error text.
  const auto lookup = [&](const char* name) -> Result<QuorixMicrophoneAuthorizationStatusFn> {
    auto found = load_library_symbol(library, name);
    if (!found) return fail(std::string(kDenied) + ":permission_helper_symbol_failed:" + found.error());
    return reinterpret_cast<QuorixMicrophoneAuthorizationStatusFn>(*found);
  };
  auto status_fn = lookup("quorix_microphone_authorization_status");
  if (!status_fn) return status_fn.error();
  const std::int32_t status = (*status_fn)();
  if (status == 1) return std::nullopt;
  if (status == 0) return std::string(kDenied) + ":microphone_access_denied";
  if (status != 2) return std::string(kDenied) + ":microphone_unknown_authorization_status:" + std::to_string(status);
  auto request_fn = lookup("quorix_request_microphone_access");
  if (!request_fn) return request_fn.error();
  // Blocks until the user has answered; there is no time limit.
  const std::int32_t answer = (*request_fn)();
  if (answer == 1) return std::nullopt;
  if (answer == 0) return std::string(kDenied) + ":microphone_access_denied";
  return std::string(kDenied) + ":microphone_request_unknown_status:" + std::to_string(answer);
}

}  // namespace

CaptureResult check_microphone_permission(const AppHandle& app) {
  const auto path = find_system_audio_library(app);
  // Without the library the check passes, and capture goes on with the audio host's own device.
  if (!path) {
    print_out("macOS microphone permission helper library not found; falling back to " + audio_host()->name());
    return std::nullopt;
  }
  const std::string text = repair_utf8(path->native());
  // The path is handed on as a C string, so an embedded NUL would cut it short; such a path is
  // refused instead.
  if (text.find('\0') != std::string::npos) return std::string(kDenied) + ":invalid_library_path";
  const auto library = SharedLibrary::open(text);
  if (!library) return std::string(kDenied) + ":permission_helper_dlopen_failed:" + library.error();
  return ask_library(*library);
}

Result<std::unique_ptr<audio_input::InputStream>> open_microphone(AppHandle& app,
                                                                  const std::shared_ptr<SharedFlag>& active,
                                                                  const std::shared_ptr<SourceWatch>& watch) {
  // The permission error text is returned as the failure unchanged.
  if (auto denied = check_microphone_permission(app)) return fail(std::move(*denied));
  const auto device = audio_host()->default_input_device();
  if (!device) return fail(std::string("MIC_DEVICE_NOT_FOUND"));
  const auto config = device->default_input_config();
  if (!config) return fail(classify_stream_config_error("MIC_DEFAULT_INPUT_CONFIG_FAILED", config.error));
  const audio_input::StreamConfig stream_config{config.value->channels, config.value->sample_rate};
  auto handler =
      input_data_callback("mic", config.value->format,
                          InputStreamCallback{&app, active, stream_config.sample_rate, stream_config.channels});
  // The handler is empty when the device's sample format has no conversion.
  if (!handler) return fail(std::string("UNSUPPORTED_SAMPLE_FORMAT"));
  auto built = device->build_input_stream(stream_config, config.value->format, std::move(handler),
                                          [watch](const std::string& error) {
                                            report_microphone_stream_error(error);
                                            if (watch) watch->ended();
                                          });
  if (!built) return fail(classify_build_stream_error("MIC_BUILD_INPUT_STREAM_FAILED", built.error));
  auto stream = std::move(*built.value);
  if (auto error = stream->play()) return fail(classify_play_stream_error("MIC_STREAM_PLAY_FAILED", *error));
  return stream;
}

CaptureResult start_microphone_capture(AppHandle& app, CaptureState& state) {
  auto watch = std::make_shared<SourceWatch>(Channel::Mic);
  auto stream = open_microphone(app, state.mic_active, watch);
  if (!stream) return std::move(stream).error();
  state.mic_active->set(true);
  // The previous stream is destroyed before the new one takes its place.
  state.mic_stream.reset();
  state.mic_stream = std::move(*stream);
  state.mic_watch = std::move(watch);
  // Armed only after the stream and watch are stored; an error raised during installation already
  // marked the watch as ended and fires here.
  state.mic_watch->arm();
  state.app = &app;
  return std::nullopt;
}

}  // namespace quorix::audio
