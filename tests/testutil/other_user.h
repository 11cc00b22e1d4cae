#pragma once
// What another local user could do with a file: checked from a child
// process that drops to the unprivileged user nobody, so the test itself
// keeps its rights. Only root can become nobody; callers skip otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testutil {

inline constexpr uid_t kNobody = 65534;

// Whether nobody can open `path` for reading.
inline bool NobodyCanOpen(const std::string& path) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become nobody";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testutil
