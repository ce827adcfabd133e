// The capture helper's standard output: split into lines by the reader, each line read as an event.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/helper_process.hpp"
#include "support/line_reader.hpp"

namespace {

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A pipe, as from the helper, when the input fits its buffer; a memory file for larger ones.
  int fd = -1;
  if (int ends[2]; size <= 65536 && ::pipe2(ends, O_CLOEXEC) == 0) {
    fd = ends[0];
    write_all(ends[1], data, size);
    ::close(ends[1]);
  } else {
    fd = ::memfd_create("helper-lines", MFD_CLOEXEC);
    if (fd < 0) return 0;
    write_all(fd, data, size);
    ::lseek(fd, 0, SEEK_SET);
  }
  quorix::LineReader reader(fd, quorix::audio::kHelperLines);
  std::string line;
  for (auto read = reader.next(line); read && *read == quorix::LineReader::Read::Line; read = reader.next(line)) {
    const auto parsed = quorix::audio::deserialize_system_audio_helper_event(quorix::trim_white(line));
    if (!parsed) (void)quorix::debug_quoted(parsed.error());
    (void)quorix::debug_quoted(line);
  }
  return 0;
}
