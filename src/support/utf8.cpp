#include "support/utf8.hpp"

namespace quorix {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Scan {
  std::size_t length;  // bytes taken: the whole sequence, or its maximal ill-formed subpart
  bool valid;
};

// Follows the sequence from its lead byte while each byte may still continue it, so that an
// ill-formed one stops right where it can no longer be completed.
Scan scan_sequence(std::string_view s, std::size_t i, char32_t* code) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    if (code != nullptr) *code = b0;
    return {1, true};
  }
  std::size_t length;
  char32_t cp;
  unsigned char lower = 0x80, upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return {k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lower || b > upper) return {k, false};
    lower = 0x80, upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (code != nullptr) *code = cp;
  return {length, true};
}

}  // namespace

std::size_t utf8_sequence_at(std::string_view bytes, std::size_t i, char32_t* code) {
  if (i >= bytes.size()) return 0;
  const Scan scan = scan_sequence(bytes, i, code);
  return scan.valid ? scan.length : 0;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Scan scan = scan_sequence(bytes, i, nullptr);
    if (!scan.valid) return i;
    i += scan.length;
  }
  return std::nullopt;
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t valid_from = 0;  // valid bytes are copied in runs
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Scan scan = scan_sequence(bytes, i, nullptr);
    if (!scan.valid) {
      out.append(bytes.substr(valid_from, i - valid_from));
      out += kReplacement;
      valid_from = i + scan.length;
    }
    i += scan.length;
  }
  out.append(bytes.substr(valid_from));
  return out;
}

}  // namespace quorix
