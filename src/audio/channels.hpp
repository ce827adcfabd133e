#pragma once

#include <optional>
#include <string>

#include "audio/capture_state.hpp"
#include "support/app_handle.hpp"

namespace quorix::audio {

// Microphone branch of the start: permission check, then the default input device.
CaptureResult check_microphone_permission(const AppHandle& app);
CaptureResult start_microphone_capture(AppHandle& app, CaptureState& state);

// System branch: library, then helper, then a virtual loopback input.
CaptureResult start_system_audio(AppHandle& app, CaptureState& state);
void stop_system_audio(CaptureState& state);

// Nothing but the stream on success.
struct VirtualInputResult {
  std::unique_ptr<audio_input::InputStream> stream;
  std::string error;
};
VirtualInputResult start_virtual_input_capture(AppHandle& app, CaptureState& state);

// The audio input layer's host in use.
std::shared_ptr<audio_input::AudioHost> audio_host();

}  // namespace quorix::audio
