#pragma once

#include <string>
#include <string_view>

namespace quorix {

// Lower-cases A-Z only: header names and charset labels are ASCII and compared that way.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quorix
