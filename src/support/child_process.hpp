#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/line_reader.hpp"
#include "support/result.hpp"

namespace quorix {

// A child process with standard input from /dev/null and standard output and standard error on two
// pipes. Never run through a shell: each argument reaches the child as it is. The child starts with
// every signal at its default action and none blocked, holds no other descriptor of the program, and
// gets SIGTERM when the program ends, however it ends.
class ChildProcess {
 public:
  // Starts argv[0] (searched on PATH when it has no slash); the error is the system's description.
  static Result<ChildProcess> spawn(const std::vector<std::string>& argv);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // closes what is still open; does not kill or wait

  pid_t pid() const { return pid_; }

  // The read ends of the pipes. Ownership passes to the caller (for example a reader thread), which
  // closes them; after the call the process no longer holds them.
  int take_stdout();
  int take_stderr();

  // Sends SIGKILL unless the child has already been waited for.
  void kill();
  // Waits for the child; returns its exit status, or -(signal) when a signal ended it. Repeated calls
  // return the first result.
  int wait();
  // The exit status when the child has ended, without blocking.
  std::optional<int> try_wait();

 private:
  ChildProcess() = default;
  static int decode_status(int status);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
};

// Reads the descriptor to its end, or to a read error, and calls `on_line` with each line as the options
// make it (by default without its line feed; a last line without one is delivered too). Closes the
// descriptor before it returns the error that ended the reading, if one did.
std::optional<std::string> read_lines(int fd, const std::function<void(const std::string&)>& on_line,
                                      LineOptions options = {});

// Reads the descriptor to its end and closes it.
std::string read_all(int fd);

// Runs a program to completion, collecting both outputs.
struct CompletedProcess {
  int status = 0;
  std::string out;
  std::string err;
};
Result<CompletedProcess> run_to_completion(const std::vector<std::string>& argv);

}  // namespace quorix
