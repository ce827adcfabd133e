/*
 * Reads lines from a descriptor through the object's fixed buffer. next copies bytes up to and
 * including a line feed into the caller's string, refilling the buffer with read as needed, then
 * hands the line to finish, which strips its ending, checks UTF-8 and restores the line feed when
 * it is to be kept. Every error sets eof_ with the buffer drained, so later calls return End.
 */
#include "support/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/utf8.hpp"

namespace quorix {

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LineReader::Read> LineReader::next(std::string& line) {
  line.clear();
  bool had_newline = false;
  while (!had_newline) {
    if (start_ < end_) {
      const char* begin = buffer_ + start_;
      const void* nl = std::memchr(begin, '\n', end_ - start_);
      // take includes the line feed when there is one, else the rest of the buffer; with 10 bytes
      // buffered and a line feed at offset 3, take is 4 and 6 bytes stay for the next call.
      const std::size_t take = nl != nullptr ? static_cast<const char*>(nl) - begin + 1 : end_ - start_;
      line.append(begin, take);
      start_ += take;
      had_newline = nl != nullptr;
      // Checked after each append, so an overlong line is refused before the rest of it is read;
      // the count includes the line feed.
      if (options_.max_bytes > 0 && line.size() > options_.max_bytes) {
        eof_ = true;
        start_ = end_ = 0;
        return fail("line longer than " + std::to_string(options_.max_bytes) + " bytes");
      }
      continue;
    }
    // A last line without a line feed is still returned; End comes only when nothing was
    // collected.
    if (eof_) {
      if (line.empty()) return Read::End;
      break;
    }
    const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      eof_ = true;
      return fail(std::string(std::strerror(errno)));
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
    // A zero read marks the end; the next pass returns End or the partial line.
    if (n == 0) eof_ = true;
  }
  return finish(line, had_newline);
}

Result<LineReader::Read> LineReader::finish(std::string& line, bool had_newline) {
  // The line feed goes first so the carriage-return check sees the byte before it; it comes back
  // only when strip_newline is off, so a kept line ends in a line feed even after its carriage
  // return was removed.
  if (had_newline) line.pop_back();
  if (options_.strip_carriage_return && !line.empty() && line.back() == '\r') line.pop_back();
  if (options_.require_utf8 && !is_utf8(line)) {
    eof_ = true;
    start_ = end_ = 0;
    return fail("stream did not contain valid UTF-8");
  }
  if (had_newline && !options_.strip_newline) line += '\n';
  return Read::Line;
}

}  // namespace quorix
