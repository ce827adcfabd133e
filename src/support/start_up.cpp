/*
 * Writes one start-up message line to a descriptor and, for errors the program cannot survive,
 * ends the process with status 1.
 */
#include "support/start_up.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quorix {

void write_start_up_message(int fd, std::string_view program, std::string_view message) {
  std::string line;
  line.reserve(program.size() + message.size() + 3);
  line.append(program).append(": ").append(message) += '\n';
  // Loops over short writes; an interrupted write is retried, and any other failure or zero-byte
  // write gives up silently.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void exit_on_start_up_error(std::string_view program, std::string_view message) {
  write_start_up_message(STDERR_FILENO, program, message);
  // _Exit skips atexit handlers and static destructors.
  std::_Exit(1);
}

}  // namespace quorix
