#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorix {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at byte `i`, or 0 when none does:
// overlong forms, surrogates, values past U+10FFFF and cut-short sequences are ill-formed. Its code
// point goes to `code` when given.
std::size_t utf8_sequence_at(std::string_view bytes, std::size_t i, char32_t* code = nullptr);

// Where the first ill-formed sequence starts; nothing for valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }

// The bytes as UTF-8, decoded the way browsers decode it: each maximal subpart of an ill-formed
// sequence becomes one U+FFFD.
std::string repair_utf8(std::string_view bytes);

// The text without Unicode white space at either end.
std::string_view trim_white(std::string_view text);

// The text in double quotes for a log line: quotes, backslashes, control and invisible format characters
// escaped (\n, \u{7f}, ...), everything else as it stands; a byte outside UTF-8 shows as its value.
std::string debug_quoted(std::string_view utf8);

}  // namespace quorix
