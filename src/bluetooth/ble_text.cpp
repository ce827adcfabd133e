/*
 * Describes the first invalid UTF-8 sequence of a text, and writes diagnostic lines to standard
 * output.
 */
#include "bluetooth/ble_text.hpp"

#include <cstdio>
#include <mutex>

#include "support/utf8.hpp"

namespace quorix {

namespace {

std::mutex stdout_lock;

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto at = first_invalid_utf8(bytes);
  if (!at) return std::nullopt;
  return "invalid utf-8 sequence starting at byte index " + std::to_string(*at);
}

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  // The line is built before locking, so the lock covers only the write and flush and lines from
  // different threads never interleave.
  std::lock_guard guard(stdout_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quorix
