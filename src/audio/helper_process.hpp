#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/one_shot.hpp"
#include "audio/source_watch.hpp"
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

// The temporary script goes as soon as the interpreter has reported ready (it has read it by then):
// nothing is left in the shared folder however the program ends afterwards.
struct SystemAudioHelperProcess {
  std::optional<std::filesystem::path> script_path;  // the script it runs, already removed
  ChildProcess child;
  // Joined by the stop: they use the application handle until the child's pipes close.
  std::thread stdout_reader;
  std::thread stderr_reader;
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

// `watch`, when given, is told when the helper's standard output ends. A cancellation ends the wait
// for the first line, and with it the child.
Result<SystemAudioHelperProcess> start_system_audio_helper(AppHandle& app, std::shared_ptr<SourceWatch> watch = nullptr,
                                                           std::stop_token cancel = {});
void stop_system_audio_helper(SystemAudioHelperProcess helper);

// The embedded capture script, compiled in from scripts/system_audio_capture.py.
std::string_view system_audio_capture_script();

}  // namespace quorix::audio
