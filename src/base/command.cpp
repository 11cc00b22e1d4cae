/*
 * Runs a program through SpawnProcess and turns its outcome into text or an Error. With capture, a
 * pipe carries its standard output, which is read to the end before the child is reaped. Failures
 * to start, non-zero exits and signals each become an error without the captured text.
 */
#include "base/command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/spawn.h"

namespace base {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // tolower is undefined for negative values, hence the unsigned char.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<std::string> RunCommand(const std::vector<std::string>& argv, bool capture) {
  if (argv.empty()) return {{}, Error::New("exec: no command")};
  int out[2] = {-1, -1};
  if (capture) {
    if (int e = OpenChildPipe(out)) return {{}, Errorf("exec {}: {}", argv[0], ErrnoText(e))};
  }

  // Standard error is discarded, and so is standard output unless captured.
  SpawnOptions opts;
  opts.out = capture ? out[1] : -1;
  opts.search_path = true;
  pid_t pid = 0;
  int rc = SpawnProcess(argv[0], argv, opts, pid);
  // While the parent held this write end open, the read below would never reach end of file.
  if (capture) ::close(out[1]);
  if (rc != 0) {
    if (capture) ::close(out[0]);
    return {{}, Errorf("exec {}: {}", argv[0], ErrnoText(rc))};
  }

  // Read to the end before waiting, so a child with much to say never
  // blocks on a full pipe.
  std::string text;
  if (capture) {
    char buf[4096];
    for (;;) {
      // A read interrupted by a signal is tried again.
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(out[0]);
  }

  int status = 0;
  // Reaping also clears the zombie; EINTR just repeats the wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {{}, Errorf("wait: {}", ErrnoText(errno))};
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) return {{}, Errorf("exit status {}", WEXITSTATUS(status))};
    return {std::move(text), {}};
  }
  std::string desc = WIFSIGNALED(status) ? ::strsignal(WTERMSIG(status)) : "stopped";
  return {{}, Errorf("signal: {}", desc)};
}

}  // namespace base
