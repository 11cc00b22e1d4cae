/*
 * Finds a program's path, starts it with its output on two pipes, then signals and reaps it
 * through a pidfd. Spawn hands its caller the pidfd and both read ends, and nothing here closes
 * them after a successful start; on failure it closes what it opened itself. ReapChild's answer
 * has three cases: no value while there is nothing to reap, an empty string for a zero exit
 * status, and a text otherwise, so an empty string must not be read as "still running".
 */
#include "ffrule/ffprocess/child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/command.h"
#include "base/spawn.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace ffrule::ffprocess {

namespace {

bool IsExecutable(const std::string& path, int& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  // Directories usually carry the execute bit as search permission, so the access check below
  // would accept them.
  if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    err = errno;
    return false;
  }
  return true;
}

// Resetting to -1 makes a second call on the same variable harmless, whereas closing a stale
// number could hit a descriptor opened since.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

base::Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    int err = 0;
    if (IsExecutable(program, err)) return {program, {}};
    return {{}, base::Errorf("exec: \"{}\": {}", program, base::ErrnoText(err))};
  }
  if (!program.empty()) {
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    // The bound is inclusive so that a trailing colon still yields its empty entry: for "/bin:"
    // the second pass starts at 5, the length, and tries "./" plus the program. A PATH that is set
    // but empty does the same.
    while (pos <= path.size()) {
      size_t colon = path.find(':', pos);
      std::string_view dir = std::string_view(path).substr(
          pos, colon == std::string::npos ? std::string::npos : colon - pos);
      // An empty entry means the working directory.
      std::string candidate(dir.empty() ? std::string_view(".") : dir);
      candidate.append(1, '/').append(program);
      int err = 0;
      // The reason a candidate was refused is dropped and the search goes on.
      if (IsExecutable(candidate, err)) return {candidate, {}};
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
  }
  return {{}, base::Errorf("exec: \"{}\": executable file not found in $PATH", program)};
}

base::Result<SpawnedChild> Spawn(const std::string& path, const std::vector<std::string>& argv) {
  int out[2] = {-1, -1}, errp[2] = {-1, -1};
  if (int e = base::OpenChildPipe(out)) {
    auto cause = base::Error::New(base::ErrnoText(e));
    return {{}, base::Wrap("error on get stdout pipe", cause)};
  }
  if (int e = base::OpenChildPipe(errp)) {
    auto cause = base::Error::New(base::ErrnoText(e));
    CloseFd(out[0]), CloseFd(out[1]);
    return {{}, base::Wrap("error on get stderr pipe", cause)};
  }

  base::SpawnOptions opts;
  opts.out = out[1];
  opts.err = errp[1];
  pid_t pid = 0;
  int rc = base::SpawnProcess(path, argv, opts, pid);
  // The parent must drop its write ends, or the readers would never see end of file after the
  // child exits.
  CloseFd(out[1]), CloseFd(errp[1]);
  if (rc != 0) {
    CloseFd(out[0]), CloseFd(errp[0]);
    auto cause = base::Errorf("fork/exec {}: {}", path, base::ErrnoText(rc));
    return {{}, base::Wrap("error on start cmd process", cause)};
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Saved first, because the cleanup calls below can overwrite errno.
    int e = errno;
    // The child is ours and not yet reaped, so its pid is still its own.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    CloseFd(out[0]), CloseFd(errp[0]);
    auto cause = base::Errorf("pidfd_open: {}", base::ErrnoText(e));
    return {{}, base::Wrap("error on start cmd process", cause)};
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  for (int fd : {out[0], errp[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return {SpawnedChild{pid, pidfd, out[0], errp[0]}, {}};
}

int SignalChild(int pidfd, int sig) {
  if (pidfd < 0) return ESRCH;
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) return errno;
  return 0;
}

std::optional<std::string> ReapChild(int pidfd) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                 WEXITED | WNOHANG) == 0)
      break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::nullopt;
    return "wait: " + base::ErrnoText(errno);
  }
  // With WNOHANG, waitid also returns 0 when the child has not exited; the zeroed si_pid is what
  // tells that case apart.
  if (info.si_pid == 0) return std::nullopt;
  switch (info.si_code) {
    case CLD_EXITED:
      return info.si_status == 0 ? std::string() : fmt::format("exit status {}", info.si_status);
    case CLD_KILLED:
    case CLD_DUMPED: {
      // For a killed child si_status is the signal number, not an exit code: SIGKILL gives
      // "Killed", lowered to "signal: killed".
      std::string desc = ::strsignal(info.si_status);
      for (auto& c : desc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string text = "signal: " + desc;
      if (info.si_code == CLD_DUMPED) text += " (core dumped)";
      return text;
    }
    default:
      return fmt::format("wait: unexpected status {}", info.si_code);
  }
}

}  // namespace ffrule::ffprocess
