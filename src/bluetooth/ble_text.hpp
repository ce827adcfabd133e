#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorix {

// Where the first invalid UTF-8 sequence starts, described; nothing for valid text.
std::optional<std::string> utf8_error(std::string_view bytes);
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Without Unicode white space at either end.
std::string_view trim_white(std::string_view text);
// In double quotes with \" \\ \n \r \t \0 escaped and other unprintable characters as \u{hex}.
std::string debug_quoted(std::string_view utf8);

// One line of diagnostics on standard output, written whole.
void print_line(std::string_view text);

// Reads lines from a descriptor through an 8 KiB buffer. A line keeps its line feed; a last line
// without one is a line too. Lines must be UTF-8 and at most kMaxLineBytes long.
class LineReader {
 public:
  static constexpr std::size_t kMaxLineBytes = 1024 * 1024;
  enum class Status { Line, End, Error };

  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // On Error, `line` holds the error's description.
  Status next(std::string& line);

 private:
  int fd_;
  char buffer_[8192];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace quorix
