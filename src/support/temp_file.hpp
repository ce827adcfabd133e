#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorix {

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// Nanoseconds since the Unix epoch; nothing when the clock reads before the epoch.
std::optional<std::uint64_t> unix_time_nanos();

// "{stem}-{pid}-{nanos}{extension}" in the temporary folder.
std::filesystem::path temp_script_path(std::string_view stem, std::uint64_t nanos, std::string_view extension);

// Creates the file exclusively (never through an existing file or link), mode 0600, and writes the
// content. Returns the system's description of the failure, or nothing on success. A partly written
// file is removed.
std::optional<std::string> write_exclusive_file(const std::filesystem::path& path, std::string_view content);

}  // namespace quorix
