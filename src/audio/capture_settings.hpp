#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorix::audio {

// How long a system-audio start waits for the library's first report and for the helper's first line.
inline constexpr std::chrono::milliseconds kInProcessReadyWait{15000};
inline constexpr std::chrono::milliseconds kHelperReadyWait{15000};
// The first wait before a dead channel's source is started again, doubled after each failed attempt
// up to the last.
inline constexpr std::chrono::milliseconds kFirstRestartDelay{500};
inline constexpr std::chrono::milliseconds kLastRestartDelay{5000};

// The waits and the development search folder in force; tests shorten the waits and point the
// folder at their fixtures. Set them before any capture command runs.
struct CaptureSettings {
  std::chrono::milliseconds in_process_ready_wait = kInProcessReadyWait;
  std::chrono::milliseconds helper_ready_wait = kHelperReadyWait;
  std::chrono::milliseconds first_restart_delay = kFirstRestartDelay;
  std::chrono::milliseconds last_restart_delay = kLastRestartDelay;
  // Searched last for the library and the helper (its "bin" subfolder); empty means not searched.
  std::filesystem::path development_search_folder;
  // Interpreters of the embedded capture script, in the order tried: the next one only when the one
  // before cannot be started. Debian's own Python first; the one on the search path may be anyone's.
  std::vector<std::string> script_interpreters = {"/usr/bin/python3", "python3"};
};

CaptureSettings& capture_settings();

}  // namespace quorix::audio
