#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kv::platform {

Status MakePrivate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  const mode_t mode = S_ISDIR(st.st_mode) ? kPrivateDirMode : kPrivateFileMode;
  if (::chmod(path.c_str(), mode) != 0) return Fail(Error::FromErrno("chmod " + path, errno));
  return Ok();
}

Status AppendPrivate(const std::string& path, std::string_view bytes) {
  // No following of a link, and no waiting on a planted pipe that nobody reads.
  int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("stat " + path, err));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail("open " + path + ": not a regular file of this user");
  }
  Status result = Ok();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Fail(Error::FromErrno("write " + path, errno));
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && result) result = Fail(Error::FromErrno("close " + path, errno));
  return result;
}

}  // namespace kv::platform
