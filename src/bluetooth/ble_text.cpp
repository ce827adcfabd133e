#include "bluetooth/ble_text.hpp"

#include <cstdio>
#include <mutex>

#include "support/utf8.hpp"

namespace quorix {

namespace {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

std::mutex stdout_lock;

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto at = first_invalid_utf8(bytes);
  if (!at) return std::nullopt;
  return "invalid utf-8 sequence starting at byte index " + std::to_string(*at);
}

std::string_view trim_white(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    char32_t c = 0;
    const std::size_t len = utf8_sequence_at(text, begin, &c);
    if (len == 0 || !is_white(c)) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    const std::size_t len = utf8_sequence_at(text, start, &c);
    if (len != end - start || !is_white(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string debug_quoted(std::string_view utf8) {
  std::string out = "\"";
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = 0;
    std::size_t len = utf8_sequence_at(utf8, i, &c);
    if (len == 0) {  // not expected for checked lines; show the byte
      c = static_cast<unsigned char>(utf8[i]);
      len = 1;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_unprintable(c)) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
          out += hex;
        } else {
          out.append(utf8.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::lock_guard guard(stdout_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quorix
