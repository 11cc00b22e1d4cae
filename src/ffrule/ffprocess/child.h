// Starting and ending child processes: an argument vector (never a shell),
// standard input from /dev/null, standard output and error on close-on-exec
// pipes, signal mask and dispositions reset in the child, no other
// descriptor inherited, and SIGTERM for the child when the thread that
// started it (a stream loop, as long-lived as the service) ends, however
// the service ends (base/spawn.h). The child is then addressed only through a
// pidfd, so a reused process id is never signalled or reaped. Stateless
// functions; safe from any thread.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ffrule::ffprocess {

struct SpawnedChild {
  pid_t pid = 0;
  int pidfd = -1;   // readable once the child has exited
  int out_fd = -1;  // read ends, non-blocking, close-on-exec
  int err_fd = -1;
};

// The executable for `program`: a name with a slash as it is, otherwise the
// first match on PATH. Fails with `exec: "<program>": executable file not
// found in $PATH` (or the reason a given path cannot run).
base::Result<std::string> LookPath(const std::string& program);

// Starts `path` with `argv` (argv[0] first). Errors carry the texts
// "error on get stdout pipe: ...", "error on get stderr pipe: ..." and
// "error on start cmd process: ...".
base::Result<SpawnedChild> Spawn(const std::string& path, const std::vector<std::string>& argv);

// Sends `sig` through the pidfd; the errno on failure (ESRCH once it has
// exited).
int SignalChild(int pidfd, int sig);

// Reaps the exited child of `pidfd` without waiting: none while it has not
// changed state yet (its pidfd can read as ready a moment before the child
// can be reaped). Else the text: empty for exit status 0, "exit status N",
// "signal: <description>" with " (core dumped)" when a core was written, or
// the wait's own error.
std::optional<std::string> ReapChild(int pidfd);

}  // namespace ffrule::ffprocess
