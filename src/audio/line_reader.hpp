#pragma once

#include <string>

namespace quorix::audio {

// Reads lines of any length from a descriptor through an 8 KiB buffer. A line ends at a line feed,
// which is removed together with a carriage return before it; a line that is not valid UTF-8 is a
// read error. Closes the descriptor when destroyed.
class LineReader {
 public:
  enum class Status { Line, End, Error };
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  Status next(std::string& line, std::string& error);

 private:
  int fd_;
  char buffer_[8192];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

bool valid_utf8(std::string_view text);

}  // namespace quorix::audio
