/*
 * Builds the lists the application shows for choosing inputs. Every input-capable device that has
 * a name becomes a microphone choice. Names that look like virtual loopback drivers are also
 * offered as system audio sources, next to the fixed system-audio entry. If enumeration fails,
 * this is printed to standard error, and the result holds no microphones and only that entry.
 */
#include "audio/devices.hpp"

#include <algorithm>

#include "audio/capture_state.hpp"
#include "audio/channels.hpp"
#include "audio/diagnostics.hpp"

namespace quorix::audio {

std::optional<std::string> audio_device_name(const audio_input::InputDevice& device) { return device.name(); }

// The match is a case-insensitive substring search after ASCII lowering; for example "BlackHole
// 2ch" lowers to "blackhole 2ch" and matches "blackhole".
bool is_virtual_loopback_device(const std::string& name) {
  static const char* const kMarks[] = {"blackhole", "loopback",      "soundflower", "vb-cable",
                                       "vb audio",  "virtual audio", "audio hijack"};
  const std::string lowered = ascii_lower(name);
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](const char* mark) { return lowered.find(mark) != std::string::npos; });
}

Json list_audio_devices() {
  std::vector<std::string> microphones;
  std::vector<std::string> system_audio = {kSystemAudioEntry};
  auto devices = audio_host()->devices();
  if (!devices) {
    print_err("macOS 输入音频设备枚举失败: AUDIO_DEVICE_ENUMERATION_FAILED:" + devices.error);
  } else {
    for (const auto& device : *devices.value) {
      // Output-only devices and devices without a name are skipped silently.
      if (!device->supports_input()) continue;
      const auto name = audio_device_name(*device);
      if (!name) continue;
      microphones.push_back(*name);
      if (is_virtual_loopback_device(*name)) system_audio.push_back(*name);
    }
  }
  // This runs only once at least one device was added. Sorting then moves the fixed entry to its
  // alphabetical place, and two devices with the same name collapse into one entry.
  if (system_audio.size() > 1) {
    std::sort(system_audio.begin(), system_audio.end());
    system_audio.erase(std::unique(system_audio.begin(), system_audio.end()), system_audio.end());
  }
  Json result = Json::object();
  result["microphones"] = microphones;
  result["system_audio"] = system_audio;
  return result;
}

}  // namespace quorix::audio
