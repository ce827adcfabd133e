/*
 * Opens system audio through a virtual loopback input device. It takes the first input-capable
 * device whose name matches a loopback device and builds a stream with that device's default
 * configuration. The result pairs the playing stream with empty error text, or a null stream with
 * an error code.
 */
#include "audio/channels.hpp"
#include "audio/conversion.hpp"
#include "audio/devices.hpp"

namespace quorix::audio {

VirtualInputResult start_virtual_input_capture(AppHandle& app, const std::shared_ptr<SharedFlag>& active,
                                               const std::shared_ptr<SourceWatch>& watch) {
  auto devices = audio_host()->devices();
  // A device list that cannot be read and a search with no match both yield the same error code.
  if (!devices) return {nullptr, "SYSTEM_AUDIO_DEVICE_NOT_FOUND"};
  std::shared_ptr<audio_input::InputDevice> chosen;
  for (const auto& device : *devices.value) {
    if (!device->supports_input()) continue;
    const auto name = audio_device_name(*device);
    // Devices whose name cannot be read are skipped.
    if (name && is_virtual_loopback_device(*name)) {
      chosen = device;
      break;
    }
  }
  if (!chosen) return {nullptr, "SYSTEM_AUDIO_DEVICE_NOT_FOUND"};
  const auto config = chosen->default_input_config();
  if (!config) return {nullptr, classify_stream_config_error("SYSTEM_DEFAULT_INPUT_CONFIG_FAILED", config.error)};
  const audio_input::StreamConfig stream_config{config.value->channels, config.value->sample_rate};
  auto handler =
      input_data_callback("system", config.value->format,
                          InputStreamCallback{&app, active, stream_config.sample_rate, stream_config.channels});
  if (!handler) return {nullptr, "UNSUPPORTED_SAMPLE_FORMAT"};
  auto built = chosen->build_input_stream(stream_config, config.value->format, std::move(handler),
                                          [watch](const std::string& error) {
                                            report_system_stream_error(error);
                                            if (watch) watch->ended();
                                          });
  if (!built) return {nullptr, classify_build_stream_error("SYSTEM_BUILD_INPUT_STREAM_FAILED", built.error)};
  auto stream = std::move(*built.value);
  if (auto error = stream->play()) return {nullptr, classify_play_stream_error("SYSTEM_STREAM_PLAY_FAILED", *error)};
  return {std::move(stream), {}};
}

}  // namespace quorix::audio
