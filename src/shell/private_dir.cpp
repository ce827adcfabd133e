#include "shell/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorix::shell {

std::optional<std::string> make_private_dir(const std::filesystem::path& dir) {
  const std::string refused = "storage folder " + dir.string() + " refused: ";
  std::error_code ec;
  // The parents are the user's own choice ($XDG_DATA_HOME may well be a link); only the last step is ours.
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return refused + std::strerror(errno);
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
  }
  ::close(fd);
  return result;
}

}  // namespace quorix::shell
