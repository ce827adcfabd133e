#include "support/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace quorix {

namespace {

// Lays out what to_chars wrote ("-1.5e-07", "0.001", "33608128") by its digits and the place of the
// decimal point.
char* lay_out(char* out, const char* text, const char* end, NumberLayout layout) {
  const char* p = text;
  if (*p == '-') *out++ = *p++;
  // The value is digits x 10^(exponent - fraction).
  char digits[kNumberTextMax];
  int k = 0;
  int fraction = 0;
  bool after_point = false;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    if (after_point) ++fraction;
    if (k > 0 || *p != '0') digits[k++] = *p;
  }
  int exponent = 0;
  if (p < end) {
    ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    while (p < end) exponent = exponent * 10 + (*p++ - '0');
    if (negative) exponent = -exponent;
  }
  while (k > 0 && digits[k - 1] == '0') {
    --k;
    ++exponent;
  }
  if (k == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  const int n = k + exponent - fraction;  // digits before the decimal point
  const int max = layout == NumberLayout::Python ? 16 : 15;
  if (k <= n && n <= max) {
    std::memcpy(out, digits, k);
    out += k;
    std::memset(out, '0', n - k);
    out += n - k;
    std::memcpy(out, ".0", 2);
    return out + 2;
  }
  if (0 < n && n <= max) {
    std::memcpy(out, digits, n);
    out += n;
    *out++ = '.';
    std::memcpy(out, digits + n, k - n);
    return out + (k - n);
  }
  if (-4 < n && n <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', -n);
    out += -n;
    std::memcpy(out, digits, k);
    return out + k;
  }
  *out++ = digits[0];
  if (k > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, k - 1);
    out += k - 1;
  }
  *out++ = 'e';
  int e = n - 1;
  *out++ = e < 0 ? '-' : '+';
  if (e < 0) e = -e;
  if (e >= 100) *out++ = static_cast<char>('0' + e / 100);
  *out++ = static_cast<char>('0' + e / 10 % 10);
  *out++ = static_cast<char>('0' + e % 10);
  return out;
}

template <typename T>
char* write_any(char* out, T value, NumberLayout layout) {
  if (!std::isfinite(value)) throw std::domain_error("number is not finite");
  char sci[kNumberTextMax];
  // The library's own writer reads the float's plain shortest form back as a double, which for
  // large whole numbers holds every digit (33608128, not 33608130): the same digits here.
  const auto result = layout == NumberLayout::Python
                          ? std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific)
                          : std::to_chars(sci, sci + sizeof sci, value);
  return lay_out(out, sci, result.ptr, layout);
}

bool needs_escaping(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return true;
  return false;
}

}  // namespace

char* write_number(char* out, float value, NumberLayout layout) {
  // Most audio values lie here, where both layouts are fixed notation with the shortest digits: what
  // to_chars writes straight away (checked for every float of the range, both signs).
  const float magnitude = std::fabs(value);
  if (magnitude >= 1e-4f && magnitude < 1.0f)
    return std::to_chars(out, out + kNumberTextMax, value, std::chars_format::fixed).ptr;
  return write_any(out, value, layout);
}
char* write_number(char* out, double value, NumberLayout layout) { return write_any(out, value, layout); }

void append_json_string(std::string& out, std::string_view text) {
  if (needs_escaping(text)) {
    out += nlohmann::json(std::string(text)).dump();
    return;
  }
  out += '"';
  out.append(text);
  out += '"';
}

}  // namespace quorix
