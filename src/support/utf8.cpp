/*
 * Validates, repairs and inspects UTF-8 text. Every function walks the bytes through
 * scan_sequence, which decodes one sequence from its lead byte and gives either its full length or
 * the length of its maximal ill-formed subpart; the validating loops skip ASCII bytes inline.
 * trim_white and debug_quoted classify decoded code points with fixed sets of white-space and
 * invisible characters.
 */
#include "support/utf8.hpp"

#include <cstdio>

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
  // C0 and C1 could only start overlong forms and F5 upward would pass U+10FFFF, so these, like
  // lone continuation bytes, fall to the last branch as one invalid byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F;
    // Only the second byte's range is narrowed, for leads that would allow overlong forms (E0,
    // F0), surrogates (ED) or values past U+10FFFF (F4); after ED only 80 to 9F may follow,
    // keeping the result below D800.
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
    // A cut-short sequence counts the bytes seen: E2 82 at the end of the text gives length 2.
    if (i + k >= s.size()) return {k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    // The byte that cannot continue is not taken, so E2 followed by an ASCII byte gives length 1
    // and the ASCII byte is read next on its own.
    if (b < lower || b > upper) return {k, false};
    lower = 0x80, upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (code != nullptr) *code = cp;
  return {length, true};
}

}  // namespace

std::size_t utf8_sequence_at(std::string_view bytes, std::size_t i, char32_t* code) {
  // Past the end there is no sequence, so 0, as for an invalid one.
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
      // Valid bytes before the bad subpart are copied as one run, then one U+FFFD stands for the
      // subpart; F0 9F followed by an ASCII byte gives one replacement, then that byte.
      out.append(bytes.substr(valid_from, i - valid_from));
      out += kReplacement;
      valid_from = i + scan.length;
    }
    i += scan.length;
  }
  out.append(bytes.substr(valid_from));
  return out;
}

namespace {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

}  // namespace

std::string_view trim_white(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    char32_t c = 0;
    const std::size_t len = utf8_sequence_at(text, begin, &c);
    // Stops at an invalid sequence, which is kept together with everything after it.
    if (len == 0 || !is_white(c)) break;
    begin += len;
  }
  while (end > begin) {
    // start steps back over continuation bytes to the lead of the last sequence, never past begin.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    const std::size_t len = utf8_sequence_at(text, start, &c);
    // The sequence must end exactly at end, otherwise the tail is not one well-formed character
    // and trimming stops.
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

}  // namespace quorix
