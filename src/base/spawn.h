// Starting a child process the one way this program does: an argument
// vector (never a shell), standard input from /dev/null, the signal mask
// emptied and every disposition reset in the child, no descriptor inherited
// beyond the three standard ones, and the child tied to this process's
// life: it gets SIGTERM when the thread that started it ends (so when the
// service ends in any way, kill -9 included), and does not run at all when
// its parent is gone before it could be tied. The caller owns the pipes it
// hands in and the child it gets back. Stateless; safe from any thread, but
// a child should be started by a thread that lives as long as it may run
// (the service's loops do).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace base {

// What differs between the children this program starts.
struct SpawnOptions {
  // The descriptors the child gets as its standard output and error (the
  // write ends of pipes); -1 gives it /dev/null instead.
  int out = -1;
  int err = -1;
  // Whether a file name without a slash is looked up on PATH.
  bool search_path = false;
};

// Makes a pipe for a child's output, both ends close-on-exec: the child gets
// its end only through SpawnOptions. 0, or the error number.
int OpenChildPipe(int (&fds)[2]);

// Starts `file` with `argv` (argv[0] first) and this process's environment.
// 0 with the child's id in `pid`, or the error number of the failed start
// (the creation's, or that of the exec or a step before it; such a child
// has been reaped already).
int SpawnProcess(const std::string& file, const std::vector<std::string>& argv,
                 const SpawnOptions& opts, pid_t& pid);

}  // namespace base
