#include "base/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/command.h"

namespace base {

Result<std::unique_ptr<InstanceLock>> InstanceLock::Take(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {nullptr, Errorf("lock {}: {}", path, ErrnoText(errno))};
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
