#pragma once

#include <string_view>

namespace quorix {

// Parsed JSON is copied and written out recursively, one stack frame per level, so outside text
// is measured before it is parsed. Deeper than this is refused.
inline constexpr int kMaxJsonDepth = 128;

// True when arrays and objects in `text` nest deeper than `limit`. A plain scan that minds strings;
// it does not check that the text is JSON.
inline bool json_nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace quorix
