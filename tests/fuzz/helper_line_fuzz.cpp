// The capture helper's standard output: split into lines by the reader, each line read as an event.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/helper_process.hpp"
#include "audio/line_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("helper-lines", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  quorix::audio::LineReader reader(fd);
  std::string line, error;
  while (reader.next(line, error) == quorix::audio::LineReader::Status::Line) {
    const auto parsed = quorix::audio::deserialize_system_audio_helper_event(quorix::audio::trim_white(line));
    if (const auto* message = std::get_if<std::string>(&parsed)) (void)quorix::audio::quote_text(*message);
    (void)quorix::audio::quote_text(line);
  }
  return 0;
}
