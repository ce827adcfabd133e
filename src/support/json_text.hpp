#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorix {

// Writers for the JSON lines that carry audio many times a second: text straight into the caller's
// buffer, with no allocation of their own.

// How a number is laid out; the digits are the same. Fixed notation from 1e-4 up to 1e16 (Python's
// repr, which the capture script writes) or up to 1e15 (the JSON library's dump).
enum class NumberLayout { Python, JsonLibrary };

// Room that one number needs at most.
inline constexpr std::size_t kNumberTextMax = 32;

// The shortest text that reads back as the same value of the given width; finite values only.
// Writes at most kNumberTextMax bytes and returns the end.
char* write_number(char* out, float value, NumberLayout layout);
char* write_number(char* out, double value, NumberLayout layout);

// Appends text as a JSON string: copied between quotes when nothing in it needs escaping (Base64,
// channel names), through the JSON library otherwise. Throws as the library does on text that is not
// UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorix
