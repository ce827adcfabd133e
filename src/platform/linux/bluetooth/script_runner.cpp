#include "platform/linux/bluetooth/script_runner.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "support/temp_file.hpp"

namespace quorix {

namespace {

std::mutex interpreters_lock;
std::vector<std::string> interpreter_override;

// Debian's own Python carries python3-dbus and python3-gi; the one first on the search path may not.
const std::vector<std::string> kDefaultInterpreters = {"/usr/bin/python3", "python3"};

// Isolated mode: the script's folder (the shared temporary folder) never joins the import path, and
// PYTHON* variables and user site folders cannot change which modules the script imports.
constexpr const char* kIsolatedFlag = "-I";

// Starts the first interpreter that can be started; when none can, deletes the script and sets the
// combined failure text.
std::optional<ChildProcess> spawn_first(const std::filesystem::path& script, const std::string& failure,
                                        const std::vector<std::string>& extra, std::string& error) {
  std::string combined = failure;
  const char* separator = ": ";
  for (const std::string& interpreter : script_interpreters()) {
    std::vector<std::string> argv = {interpreter, kIsolatedFlag, script.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = ChildProcess::spawn(argv);
    if (child) return std::move(*child);
    combined += separator + interpreter + "=" + child.error();
    separator = "; ";
  }
  std::error_code ignored;
  std::filesystem::remove(script, ignored);
  error = combined;
  return std::nullopt;
}

// Reads both pipes to their ends at once, so that neither can fill up and stall the child.
void collect(int out_fd, int err_fd, ScriptRun& run) {
  bool err_truncated = false;
  struct Stream {
    int fd;
    std::string* sink;
    bool* truncated;
  } streams[2] = {{out_fd, &run.out, &run.out_truncated}, {err_fd, &run.err, &err_truncated}};
  char buffer[8192];
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    Stream* order[2];
    for (Stream& s : streams) {
      if (s.fd < 0) continue;
      fds[count] = {s.fd, POLLIN, 0};
      order[count++] = &s;
    }
    if (count == 0) break;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      Stream& s = *order[i];
      const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(s.fd);
        s.fd = -1;
        continue;
      }
      const std::size_t room = kMaxScriptOutputBytes - std::min(kMaxScriptOutputBytes, s.sink->size());
      const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      s.sink->append(buffer, keep);
      if (keep < static_cast<std::size_t>(n)) *s.truncated = true;
    }
  }
  for (Stream& s : streams) {
    if (s.fd >= 0) ::close(s.fd);
  }
}

}  // namespace

std::vector<std::string> script_interpreters() {
  std::lock_guard guard(interpreters_lock);
  return interpreter_override.empty() ? kDefaultInterpreters : interpreter_override;
}

void set_script_interpreters_for_testing(std::vector<std::string> interpreters) {
  std::lock_guard guard(interpreters_lock);
  interpreter_override = std::move(interpreters);
}

std::optional<std::filesystem::path> write_helper_script(std::string_view name, std::string_view text,
                                                         std::string& error) {
  const auto nanos = unix_time_nanos();
  if (!nanos) {
    error = "Read system time failed: system clock reads before the Unix epoch";
    return std::nullopt;
  }
  auto path = temp_script_path(name, *nanos, ".py");
  if (auto failure = write_exclusive_file(path, text)) {
    error = "Write macOS BLE scan helper failed: " + *failure;
    return std::nullopt;
  }
  return path;
}

std::optional<ScriptRun> run_script_to_completion(const std::filesystem::path& script, std::string& error) {
  auto child = spawn_first(script, "Run macOS BLE scan helper failed", {}, error);
  if (!child) return std::nullopt;
  ScriptRun run;
  collect(child->take_stdout(), child->take_stderr(), run);
  run.status = child->wait();
  return run;
}

std::optional<ChildProcess> start_script(const std::filesystem::path& script, const std::string& device_id,
                                         std::string& error) {
  return spawn_first(script, "Run macOS BLE helper failed", {device_id}, error);
}

}  // namespace quorix
