#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_handle.hpp"
#include "support/child_process.hpp"
#include "support/line_reader.hpp"
#include "support/result.hpp"
#include "support/utf8.hpp"

namespace quorix::audio {

inline constexpr const char* kSystemAudioHelperFile = "quorix-system-audio-helper";
inline constexpr const char* kSystemAudioScriptName = "quorix-system-audio";
// The helper's lines: a line feed or CR LF ends each; one that is not UTF-8 ends the reading.
inline constexpr LineOptions kHelperLines{.strip_newline = true, .strip_carriage_return = true, .require_utf8 = true};

struct SystemAudioHelperProcess {
  std::optional<std::filesystem::path> script_path;
  ChildProcess child;
};

struct SystemAudioHelperEvent {
  std::string event;
  std::optional<std::string> data;
  std::optional<std::vector<float>> waveform;
  std::optional<std::string> error;
};

// One helper line as a record, or the reader's message.
Result<SystemAudioHelperEvent> deserialize_system_audio_helper_event(std::string_view line);

std::optional<std::filesystem::path> find_system_audio_helper(const AppHandle& app);
Result<std::filesystem::path> write_system_audio_script();
void remove_helper_script(const std::optional<std::filesystem::path>& path);

Result<SystemAudioHelperProcess> start_system_audio_helper(AppHandle& app);
void stop_system_audio_helper(SystemAudioHelperProcess helper);

// The embedded capture script, compiled in from scripts/system_audio_capture.py.
std::string_view system_audio_capture_script();

}  // namespace quorix::audio
