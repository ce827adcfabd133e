#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/helper_process.hpp"
#include "audio/library_binding.hpp"
#include "audio/shared_flag.hpp"
#include "audio/source_watch.hpp"
#include "platform/linux/audio/audio_input.hpp"
#include "support/app_handle.hpp"

namespace quorix::audio {

// What is capturing, for the whole process. Only the three capture commands touch it, under `mutex`.
struct CaptureState {
  std::unique_ptr<audio_input::InputStream> mic_stream;
  std::unique_ptr<audio_input::InputStream> system_stream;
  std::optional<SystemAudioHelperProcess> helper;
  // Created once with the record and never replaced: stream handlers hold references to them.
  const std::shared_ptr<SharedFlag> mic_active = std::make_shared<SharedFlag>();
  const std::shared_ptr<SharedFlag> system_active = std::make_shared<SharedFlag>();
  std::optional<InProcessCapture> in_process;
  // The running source of each channel, to tell it from a dead one being restarted; none when idle.
  std::shared_ptr<SourceWatch> mic_watch;
  std::shared_ptr<SourceWatch> system_watch;
  AppHandle* app = nullptr;  // the handle the channels emit to, for their restarts
};

struct LockedCaptureState {
  std::unique_lock<std::mutex> lock;
  CaptureState& state;
};

// Created on first use and kept for the rest of the process.
LockedCaptureState capture_state();

// Success, or the rejection text.
using CaptureResult = std::optional<std::string>;

std::string classify_audio_device_error(const std::string& code, const std::string& error);
inline std::string classify_stream_config_error(const std::string& code, const std::string& error) {
  return classify_audio_device_error(code, error);
}
inline std::string classify_build_stream_error(const std::string& code, const std::string& error) {
  return classify_audio_device_error(code, error);
}
inline std::string classify_play_stream_error(const std::string& code, const std::string& error) {
  return classify_audio_device_error(code, error);
}

// Lower-cases A to Z only.
std::string ascii_lower(std::string_view text);

}  // namespace quorix::audio
