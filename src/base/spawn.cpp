#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace base {

int OpenChildPipe(int (&fds)[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

int SpawnProcess(const std::string& file, const std::vector<std::string>& argv,
                 const SpawnOptions& opts, pid_t& pid) {
  // The given descriptors are placed first, then /dev/null opened on the
  // standard ones left: an opened /dev/null never lands on a descriptor
  // still to be placed. Everything above 2 is closed, whatever its flags.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.out >= 0) posix_spawn_file_actions_adddup2(&fa, opts.out, 1);
  if (opts.err >= 0) posix_spawn_file_actions_adddup2(&fa, opts.err, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.out < 0) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (opts.err < 0) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The child starts with no signal blocked and every one at its default,
  // whatever this process blocks or ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  int rc = opts.search_path ? ::posix_spawnp(&pid, file.c_str(), &fa, &attr, cargv.data(), environ)
                            : ::posix_spawn(&pid, file.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace base
