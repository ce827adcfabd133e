/*
 * Reads newline-terminated UTF-8 lines from a file descriptor, refilling a fixed buffer with
 * `read` as lines are consumed and keeping any unread bytes for the next call.
 */
#include "audio/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audio/library_binding.hpp"

namespace quorix::audio {

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Valid exactly when the lossy repair changes nothing.
bool valid_utf8(std::string_view text) { return lossy_utf8(text) == text; }

// A line may span several buffer fills. Each piece without a line feed is appended, and the buffer
// is emptied so the next read fills it from the start.
LineReader::Status LineReader::next(std::string& line, std::string& error) {
  line.clear();
  bool any = false;
  for (;;) {
    if (start_ < end_) {
      const char* begin = buffer_ + start_;
      const void* nl = std::memchr(begin, '\n', end_ - start_);
      if (nl != nullptr) {
        const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - begin);
        line.append(begin, len);
        start_ += len + 1;
        break;
      }
      line.append(begin, end_ - start_);
      any = true;
      start_ = end_ = 0;
    }
    if (eof_) {
      // End only when nothing at all was gathered; a last line without a line feed is still
      // returned as a line.
      if (!any && line.empty()) return Status::End;
      break;
    }
    const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return Status::Error;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!valid_utf8(line)) {
    error = "stream did not contain valid UTF-8";
    return Status::Error;
  }
  return Status::Line;
}

}  // namespace quorix::audio
