/*
 * Makes temporary files: temp_dir picks the folder, temp_script_path builds a name from the
 * process id and a time from unix_time_nanos, and write_exclusive_file creates and fills it. The
 * exclusive open, not the name, refuses a path that already exists.
 */
#include "support/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace quorix {

std::filesystem::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

std::optional<std::uint64_t> unix_time_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before the epoch gives a negative count, which would wrap when cast to unsigned.
  if (nanos < 0) return std::nullopt;
  return static_cast<std::uint64_t>(nanos);
}

// For stem "run", pid 4242, nanos 17 and extension ".sh" the name is "run-4242-17.sh"; the
// extension is appended as given, dot included.
std::filesystem::path temp_script_path(std::string_view stem, std::uint64_t nanos, std::string_view extension) {
  std::string name(stem);
  name += '-';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(nanos);
  name += extension;
  return temp_dir() / name;
}

std::optional<std::string> write_exclusive_file(const std::filesystem::path& path, std::string_view content) {
  // O_EXCL with O_CREAT fails when the path exists, O_NOFOLLOW refuses a final symbolic link, and
  // O_CLOEXEC keeps the descriptor out of spawned children.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is taken before close and unlink, which may change errno.
      std::string error = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  // A failing close also counts as a failed write and removes the file.
  if (::close(fd) != 0) {
    std::string error = std::strerror(errno);
    ::unlink(path.c_str());
    return error;
  }
  return std::nullopt;
}

}  // namespace quorix
