#include "shell/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorix::shell {

namespace {

// Whether a file can be made in the folder: permissions alone do not tell (a read-only mount, or
// the superuser, who passes every permission test).
std::optional<std::string> write_probe(int dir_fd) {
  const std::string stem = ".quorix-write-test-" + std::to_string(::getpid()) + "-";
  // A name already taken (left by an earlier run of the same pid, or anything else) moves on to the next.
  for (int attempt = 0;; ++attempt) {
    const std::string name = stem + std::to_string(attempt);
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 15) continue;
      return std::string(std::strerror(errno));
    }
    ::close(fd);
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> make_private_dir(const std::filesystem::path& dir) {
  const std::string refused = "storage folder " + dir.string() + " refused: ";
  const std::string not_created = "storage folder " + dir.string() + " cannot be created: ";
  std::error_code ec;
  // The parents are the user's own choice ($XDG_DATA_HOME may well be a link); only the last step is ours.
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return not_created + std::strerror(ec.value());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return not_created + std::strerror(errno);
  // Checked and changed through one descriptor, so that a link put in its place is never followed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat link {};
    if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return refused + "it is a symbolic link";
    if (error == ENOTDIR) return refused + "it is not a directory";
    return refused + std::strerror(error);
  }
  std::optional<std::string> result;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result = refused + std::strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    result = refused + "it is not a directory";
  } else if (st.st_uid != ::geteuid()) {
    result = refused + "it belongs to another user";
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = refused + std::strerror(errno);
  } else if (auto unwritable = write_probe(fd)) {
    result = "storage folder " + dir.string() + " cannot be written: " + *unwritable;
  }
  ::close(fd);
  return result;
}

}  // namespace quorix::shell
