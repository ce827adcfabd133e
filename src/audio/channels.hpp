#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "audio/capture_state.hpp"
#include "support/app_handle.hpp"
#include "support/result.hpp"

namespace quorix::audio {

// Microphone branch of the start: permission check, then the default input device.
CaptureResult check_microphone_permission(const AppHandle& app);
CaptureResult start_microphone_capture(AppHandle& app, CaptureState& state);
// The stream of the default input device, playing, or the rejection text; stores nothing. Its error
// handler tells `watch`.
Result<std::unique_ptr<audio_input::InputStream>> open_microphone(AppHandle& app,
                                                                  const std::shared_ptr<SharedFlag>& active,
                                                                  const std::shared_ptr<SourceWatch>& watch);

// What captures the system channel: exactly one of the three is set.
struct SystemSource {
  std::unique_ptr<audio_input::InputStream> stream;
  std::optional<SystemAudioHelperProcess> helper;
  std::optional<InProcessCapture> in_process;
  // Told when the way that worked ends by itself; a failed way's end is its own watch's, never armed.
  std::shared_ptr<SourceWatch> watch;
};

// System branch: library, then helper, then a virtual loopback input.
CaptureResult start_system_audio(AppHandle& app, CaptureState& state);
void stop_system_audio(CaptureState& state);
void stop_microphone(CaptureState& state);
// The fallback chain alone: the source that works, or the rejection text; stores nothing. A
// cancellation ends the way being tried and tries no further one.
Result<SystemSource> open_system_source(AppHandle& app, const std::shared_ptr<SharedFlag>& active,
                                        std::stop_token cancel = {});
// Takes the system channel's source out of the record, and stops one; call the stop without the lock.
SystemSource take_system_source(CaptureState& state);
void close_system_source(SystemSource source);

// Nothing but the stream on success.
struct VirtualInputResult {
  std::unique_ptr<audio_input::InputStream> stream;
  std::string error;
};
VirtualInputResult start_virtual_input_capture(AppHandle& app, const std::shared_ptr<SharedFlag>& active,
                                               const std::shared_ptr<SourceWatch>& watch = nullptr);

// The audio input layer's host in use.
std::shared_ptr<audio_input::AudioHost> audio_host();

}  // namespace quorix::audio
