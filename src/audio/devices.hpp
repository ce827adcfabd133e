/*
 * Declares device naming, loopback-name detection and the listing, whose system_audio array always
 * contains the fixed entry below.
 */
#pragma once

#include <optional>
#include <string>

#include "platform/linux/audio/audio_input.hpp"
#include "support/app_handle.hpp"

namespace quorix::audio {

// This entry is listed even when no device could be enumerated.
inline constexpr const char* kSystemAudioEntry = "macOS System Audio (ScreenCaptureKit)";

std::optional<std::string> audio_device_name(const audio_input::InputDevice& device);
bool is_virtual_loopback_device(const std::string& name);
// {"microphones", "system_audio"}
Json list_audio_devices();

}  // namespace quorix::audio
