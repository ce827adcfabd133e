#pragma once

#include <functional>
#include <string_view>

namespace quorix::audio {

enum class Stream { Out, Err };

// Writes one whole diagnostic line (a line feed is added) to standard output or standard error.
// Safe from any thread; lines never interleave.
void print_line(Stream stream, std::string_view line);
inline void print_out(std::string_view line) { print_line(Stream::Out, line); }
inline void print_err(std::string_view line) { print_line(Stream::Err, line); }

// Tests watch the lines here; an empty function restores the real streams.
using LineSink = std::function<void(Stream, std::string_view)>;
void set_line_sink(LineSink sink);

}  // namespace quorix::audio
