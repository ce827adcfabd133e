#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorix::shell {

// Creates `dir` with mode 0700 when it is missing (its parents as needed) and makes an existing one
// mode 0700. Anything but a real directory of this user (a symbolic link, a file, another user's
// folder) is refused, and so is a folder that cannot be created or written: the text names the folder
// and gives the system's reason.
std::optional<std::string> make_private_dir(const std::filesystem::path& dir);

}  // namespace quorix::shell
