#pragma once

#include <string_view>

namespace quorix {

// "program: message" and a line feed on the descriptor, in one write so that it never interleaves
// with another thread's output.
void write_start_up_message(int fd, std::string_view program, std::string_view message);

// A start-up the program cannot survive: the message on standard error, then exit status 1 without
// running destructors, which other threads may still depend on.
[[noreturn]] void exit_on_start_up_error(std::string_view program, std::string_view message);

}  // namespace quorix
