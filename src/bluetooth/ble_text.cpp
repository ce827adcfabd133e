#include "bluetooth/ble_text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace quorix {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid or cut short.
std::size_t sequence_length(std::string_view s, std::size_t i, std::uint32_t* code = nullptr) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    if (code) *code = b0;
    return 1;
  }
  std::size_t len;
  std::uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (code) *code = cp;
  return len;
}

bool is_white(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_unprintable(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

std::mutex stdout_lock;

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_length(bytes, i);
    if (len == 0) return "invalid utf-8 sequence starting at byte index " + std::to_string(i);
    i += len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // A maximal invalid prefix becomes one replacement: skip its continuation bytes.
      ++i;
      while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

std::string_view trim_white(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::uint32_t c = 0;
    const std::size_t len = sequence_length(text, begin, &c);
    if (len == 0 || !is_white(c)) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::uint32_t c = 0;
    const std::size_t len = sequence_length(text, start, &c);
    if (len != end - start || !is_white(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string debug_quoted(std::string_view utf8) {
  std::string out = "\"";
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t c = 0;
    std::size_t len = sequence_length(utf8, i, &c);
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

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

LineReader::Status LineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    const void* nl = std::memchr(buffer_ + start_, '\n', end_ - start_);
    const std::size_t take = nl ? static_cast<const char*>(nl) - (buffer_ + start_) + 1 : end_ - start_;
    line.append(buffer_ + start_, take);
    start_ += take;
    if (line.size() > kMaxLineBytes) {
      line = "line longer than " + std::to_string(kMaxLineBytes) + " bytes";
      return Status::Error;
    }
    if (nl) break;
    const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0) {
      if (errno == EINTR) continue;
      line = std::strerror(errno);
      return Status::Error;
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
    if (n == 0) {
      if (line.empty()) return Status::End;
      break;
    }
  }
  if (utf8_error(line)) {
    line = "stream did not contain valid UTF-8";
    return Status::Error;
  }
  return Status::Line;
}

}  // namespace quorix
