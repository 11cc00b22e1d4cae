#include "base/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/command.h"

namespace base {

Result<std::unique_ptr<InstanceLock>> InstanceLock::Take(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {nullptr, Errorf("lock {}: {}", path, ErrnoText(errno))};
  // Whoever can open the file can hold the lock: it must be ours alone. One
  // another user owns or may write (and so may have replaced) is refused;
  // one left readable by others is tightened.
  struct stat st {};
  const char* refused = nullptr;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return {nullptr, Errorf("lock {}: {}", path, ErrnoText(e))};
  }
  if (!S_ISREG(st.st_mode)) {
    refused = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refused = "owned by another user";
  } else if ((st.st_mode & 022) != 0) {
    refused = "writable by other users";
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    int e = errno;
    ::close(fd);
    return {nullptr, Errorf("lock {}: {}", path, ErrnoText(e))};
  }
  if (refused) {
    ::close(fd);
    return {nullptr, Errorf("lock {}: {}", path, refused)};
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return {nullptr, Error::New("another instance is running: " + path)};
    return {nullptr, Errorf("lock {}: {}", path, ErrnoText(e))};
  }
  return {std::unique_ptr<InstanceLock>(new InstanceLock(fd)), {}};
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace base
