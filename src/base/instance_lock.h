// An exclusive lock held on a file for as long as its holder lives: the way
// one process tells another that a resource is taken. The lock is the
// kernel's (flock), so it goes with the process however that ends, kill -9
// included, and no stale lock is ever left to clean up. Children never
// inherit it (its descriptor is close-on-exec). Safe from any thread.
#pragma once
#include <memory>
#include <string>

#include "base/error.h"

namespace base {

class InstanceLock {
 public:
  // Takes the lock on `path` without waiting, creating the file 0600 when
  // it is missing (an existing one is never written, replaced or removed;
  // one readable by others is made the owner's alone). Fails with "another
  // instance is running: " and the path when another holder has it, or with
  // "lock <path>: <reason>" when the file cannot be opened or locked, or is
  // not a regular file of this user that no other user may write.
  static Result<std::unique_ptr<InstanceLock>> Take(const std::string& path);

  // Releases the lock.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  const int fd_;
};

}  // namespace base
