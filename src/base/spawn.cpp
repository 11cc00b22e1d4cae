#include "base/spawn.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace base {

namespace {

// What the child needs, all of it prepared before it exists: between its
// creation and its exec it shares this process's memory and must neither
// allocate nor take a lock, so it only reads this and makes system calls.
struct ChildPlan {
  const char* file = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // PATH to search when the file has no slash; null: run `file` as it is.
  const char* search = nullptr;
  int out = -1;
  int err = -1;
  // The process the child must still belong to once it is tied to it.
  pid_t parent = 0;
  // The descriptor limit, for a kernel without close_range.
  long fd_limit = 1024;
  // The write end of the pipe (close-on-exec, above 2) on which the child
  // reports the error number of the step that failed: the parent reads
  // nothing once the exec has closed it. A pipe rather than the shared
  // memory, since an emulator may make the child with a plain fork.
  int report = -1;
};

// The child's side. The sanitizers stay out: their bookkeeping lives in the
// parent's memory, which the child shares and must not change.
__attribute__((no_sanitize("address", "thread", "undefined"))) int Fail(ChildPlan& p, long rc) {
  int err = rc < 0 ? static_cast<int>(-rc) : EINVAL;
  ::syscall(SYS_write, p.report, &err, sizeof err);
  // A process of its own: exit_group, not the thread's exit.
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// A zeroed kernel sigaction is SIG_DFL with no flags on every layout, and a
// zeroed signal set is the empty one.
alignas(8) const unsigned char kZeros[64] = {};

// The string functions the child needs, without the library's (which a
// sanitizer intercepts).
__attribute__((no_sanitize("address", "thread", "undefined"))) size_t Length(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') n++;
  return n;
}
__attribute__((no_sanitize("address", "thread", "undefined"))) const char* Find(const char* s,
                                                                                char c) {
  for (; *s != '\0'; s++) {
    if (*s == c) return s;
  }
  return nullptr;
}
__attribute__((no_sanitize("address", "thread", "undefined"))) void Copy(char* to, const char* from,
                                                                         size_t n) {
  for (size_t i = 0; i < n; i++) to[i] = from[i];
}

// A raw system call's result as -errno, whatever the wrapper did with errno.
__attribute__((no_sanitize("address", "thread", "undefined"))) long Raw(long rc) {
  return rc < 0 ? -errno : rc;
}

// `fd` on `target` without close-on-exec (dup3 keeps the flag off; a
// descriptor already there only loses its flag).
__attribute__((no_sanitize("address", "thread", "undefined"))) long Place(int fd, int target) {
  if (fd == target) return Raw(::syscall(SYS_fcntl, fd, F_SETFD, 0));
  return Raw(::syscall(SYS_dup3, fd, target, 0));
}

__attribute__((no_sanitize("address", "thread", "undefined"))) long PlaceNull(int target,
                                                                              int flags) {
  long fd = Raw(::syscall(SYS_openat, AT_FDCWD, "/dev/null", flags | O_CLOEXEC, 0));
  if (fd < 0) return fd;
  long rc = Place(static_cast<int>(fd), target);
  if (fd != target) ::syscall(SYS_close, fd);
  return rc;
}

// Runs the file, searching `search` as execvp does (EACCES is kept while
// the search goes on; a missing or unusable directory is passed over; any
// other failure ends it). Returns only on failure, with -errno.
__attribute__((no_sanitize("address", "thread", "undefined"))) long Exec(const ChildPlan& p) {
  if (!p.search || Find(p.file, '/') != nullptr) {
    return Raw(::syscall(SYS_execve, p.file, p.argv, p.envp));
  }
  size_t flen = Length(p.file);
  if (flen == 0) return -ENOENT;
  if (flen > NAME_MAX) return -ENAMETOOLONG;
  char buf[PATH_MAX];
  bool denied = false;
  long last = -ENOENT;
  for (const char* at = p.search;;) {
    const char* end = Find(at, ':');
    size_t dlen = end ? static_cast<size_t>(end - at) : Length(at);
    // An empty entry is the working directory.
    const char* dir = dlen ? at : ".";
    size_t dl = dlen ? dlen : 1;
    if (dl + 1 + flen + 1 <= sizeof buf) {
      Copy(buf, dir, dl);
      buf[dl] = '/';
      Copy(buf + dl + 1, p.file, flen + 1);
      last = Raw(::syscall(SYS_execve, buf, p.argv, p.envp));
      switch (-last) {
        case EACCES:
          denied = true;
          [[fallthrough]];
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          return last;
      }
    }
    if (!end) break;
    at = end + 1;
  }
  return denied ? -EACCES : last;
}

// In the child, in order: tied to the parent's life (SIGTERM when the
// thread that made it ends) and gone at once when the parent already is;
// the standard descriptors placed; nothing else inherited; every signal at
// its default and none blocked; then the program.
__attribute__((no_sanitize("address", "thread", "undefined"))) int ChildMain(void* arg) {
  ChildPlan& p = *static_cast<ChildPlan*>(arg);
  long rc = Raw(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0));
  if (rc < 0) return Fail(p, rc);
  if (::syscall(SYS_getppid) != p.parent) {
    ::syscall(SYS_exit_group, 127);
  }
  // The given descriptors first, then /dev/null on the standard ones left:
  // an opened /dev/null never lands on a descriptor still to be placed.
  if (p.out >= 0 && (rc = Place(p.out, 1)) < 0) return Fail(p, rc);
  if (p.err >= 0 && (rc = Place(p.err, 2)) < 0) return Fail(p, rc);
  if ((rc = PlaceNull(0, O_RDONLY)) < 0) return Fail(p, rc);
  if (p.out < 0 && (rc = PlaceNull(1, O_WRONLY)) < 0) return Fail(p, rc);
  if (p.err < 0 && (rc = PlaceNull(2, O_WRONLY)) < 0) return Fail(p, rc);
  // Everything above 2 but the report pipe, whatever its flags (a kernel
  // without close_range: one by one up to the limit); the exec closes that.
  unsigned report = static_cast<unsigned>(p.report);
  if ((report > 3 && Raw(::syscall(SYS_close_range, 3, report - 1, 0)) < 0) ||
      Raw(::syscall(SYS_close_range, report + 1, ~0U, 0)) < 0) {
    for (long fd = 3; fd < p.fd_limit; fd++) {
      if (fd != p.report) ::syscall(SYS_close, fd);
    }
  }
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, kZeros, nullptr, NSIG / 8);
  }
  if ((rc = Raw(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, kZeros, nullptr, NSIG / 8))) < 0) {
    return Fail(p, rc);
  }
  return Fail(p, Exec(p));
}

#if defined(__SANITIZE_THREAD__)
#define FFV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FFV_THREAD_SANITIZER 1
#endif
#endif

using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's clone. ThreadSanitizer's own takes every clone for a fork
// (it resets its bookkeeping in the child, which here is this process's
// memory, and refuses new threads after it): its builds call the library's
// directly, as posix_spawn did.
CloneFn LibraryClone() {
#ifdef FFV_THREAD_SANITIZER
  static const CloneFn real = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* fn = libc ? ::dlsym(libc, "clone") : nullptr;
    return fn ? reinterpret_cast<CloneFn>(fn) : &::clone;
  }();
  return real;
#else
  return &::clone;
#endif
}

// The child's stack: the child runs on it until its exec, while this thread
// waits; its largest frame is Exec's path buffer.
constexpr size_t kChildStack = 64 << 10;

}  // namespace

int OpenChildPipe(int (&fds)[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

int SpawnProcess(const std::string& file, const std::vector<std::string>& argv,
                 const SpawnOptions& opts, pid_t& pid) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  ChildPlan plan;
  plan.file = file.c_str();
  plan.argv = cargv.data();
  plan.envp = environ;
  std::string search;
  if (opts.search_path) {
    const char* path = std::getenv("PATH");
    search = path ? path : "/bin:/usr/bin";
    plan.search = search.c_str();
  }
  plan.out = opts.out;
  plan.err = opts.err;
  plan.parent = ::getpid();
  if (struct rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    plan.fd_limit = static_cast<long>(lim.rlim_cur);
  }

  // The report pipe stays clear of the standard descriptors, which the
  // child replaces.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  for (int& fd : report) {
    if (fd > 2) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int e = errno;
    ::close(fd);
    fd = moved;
    if (moved < 0) {
      for (int other : report) {
        if (other >= 0) ::close(other);
      }
      return e;
    }
  }
  plan.report = report[1];

  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    int e = errno;
    ::close(report[0]), ::close(report[1]);
    return e;
  }

  // No handler of this process may run in the child while it shares this
  // memory: every signal is blocked around its creation (the child resets
  // them all before its exec). The clone returns once the child has exec'd
  // or exited, so the plan and the stack are free to go after it.
  sigset_t all, was;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &was);
  int child = LibraryClone()(ChildMain, static_cast<char*>(stack) + kChildStack,
                             CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int clone_err = errno;
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  ::munmap(stack, kChildStack);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return clone_err;
  }

  // Nothing to read once the program runs; else the failed step's error.
  int failed = 0;
  ssize_t n;
  while ((n = ::read(report[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failed) && failed != 0) {
    // The child never ran the program: reaped here, so no one ever sees it.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failed;
  }
  pid = child;
  return 0;
}

}  // namespace base
