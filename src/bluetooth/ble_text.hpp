#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/line_reader.hpp"
#include "support/utf8.hpp"

namespace quorix {

// Where the first invalid UTF-8 sequence starts, described; nothing for valid text.
std::optional<std::string> utf8_error(std::string_view bytes);

// One line of diagnostics on standard output, written whole.
void print_line(std::string_view text);

// The helper scripts' lines keep their line feed (it shows in quoted raw lines) and must be UTF-8;
// the cap keeps a runaway script from filling memory.
inline constexpr LineOptions kBleHelperLines{
    .strip_newline = false, .strip_carriage_return = false, .require_utf8 = true, .max_bytes = 1024 * 1024};

}  // namespace quorix
