#pragma once

#include <cstddef>
#include <string>

#include "support/result.hpp"

namespace quorix {

// What a reader makes of each line. A line ends at a line feed, or at the end of the stream.
struct LineOptions {
  bool strip_newline = true;
  // Also removes a carriage return at the end of the line (before its line feed, if any).
  bool strip_carriage_return = false;
  // A line that is not UTF-8 is a read error.
  bool require_utf8 = false;
  // A line longer than this, its line feed counted, is a read error; 0 for no limit. Bounds memory.
  std::size_t max_bytes = 0;
};

// Reads lines of any length from a descriptor through an 8 KiB buffer and closes the descriptor
// when destroyed. After an error the reader is at its end.
class LineReader {
 public:
  enum class Read { Line, End };

  explicit LineReader(int fd, LineOptions options = {}) : fd_(fd), options_(options) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line into `line` (its storage is reused), the end, or the error's description.
  Result<Read> next(std::string& line);

 private:
  Result<Read> finish(std::string& line, bool had_newline);

  int fd_;
  LineOptions options_;
  char buffer_[8192];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace quorix
