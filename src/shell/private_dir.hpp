#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorix::shell {

// Creates `dir` with mode 0700 when it is missing (its parents as needed) and makes an existing one
// mode 0700. Anything but a real directory of this user (a symbolic link, a file, another user's
// folder) is refused: the text says why.
std::optional<std::string> make_private_dir(const std::filesystem::path& dir);

}  // namespace quorix::shell
