#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"

namespace quorix {

// The two Bluetooth scripts as compiled into the program.
std::string_view embedded_ble_scan_script();
std::string_view embedded_ble_connect_script();

// Interpreters in the order tried: the next one only when the one before cannot be started at all.
std::vector<std::string> script_interpreters();
// Tests swap the interpreters; an empty list restores the real ones.
void set_script_interpreters_for_testing(std::vector<std::string> interpreters);

// Writes the script text to a new file "{name}-{pid}-{nanos}.py" in the temporary folder. On failure
// returns nothing and sets `error` to the failure text.
std::optional<std::filesystem::path> write_helper_script(std::string_view name, std::string_view text,
                                                         std::string& error);

// Bytes of each output kept from a script run to completion; the rest is read and dropped.
inline constexpr std::size_t kMaxScriptOutputBytes = 16 * 1024 * 1024;

struct ScriptRun {
  int status = 0;  // exit code, or -(signal)
  std::string out;
  std::string err;
  bool out_truncated = false;
};

// Runs the scan script to completion with no input. When no interpreter can be started the script file
// is deleted and `error` holds the combined failure text.
std::optional<ScriptRun> run_script_to_completion(const std::filesystem::path& script, std::string& error);

// Starts the connect script with the device id as its one argument (never through a shell), both
// outputs piped, from a thread that lasts as long as the program, whichever thread asks. When no
// interpreter can be started the script file is deleted and `error` holds the combined failure text.
std::optional<ChildProcess> start_script(const std::filesystem::path& script, const std::string& device_id,
                                         std::string& error);

}  // namespace quorix
