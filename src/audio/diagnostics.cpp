/*
 * Writes each diagnostic line under one mutex, either to an installed sink or to stdout or stderr,
 * followed by a flush.
 */
#include "audio/diagnostics.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace quorix::audio {

namespace {
std::mutex g_mutex;
// Read and replaced only under g_mutex, so set_line_sink waits for any line being printed.
LineSink g_sink;
}  // namespace

void print_line(Stream stream, std::string_view line) {
  std::lock_guard lock(g_mutex);
  if (g_sink) {
    g_sink(stream, line);
    return;
  }
  // The text and its line feed go out in a single fwrite.
  std::string text(line);
  text += '\n';
  std::FILE* out = stream == Stream::Out ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void set_line_sink(LineSink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

}  // namespace quorix::audio
