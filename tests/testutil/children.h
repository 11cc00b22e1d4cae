// The children of a process as /proc shows them, for the tests that count
// what a supervisor leaves behind. Linux only.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

// A /proc file's text, empty when the process is gone. Read with plain
// read(2): a process that exits between the open and the read makes the read
// fail with ESRCH, which a stream buffer turns into an exception.
inline std::string ReadProcFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return out;
}

inline std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

struct Child {
  int pid = 0;
  char state = '?';  // the kernel's state letter; 'Z' for a zombie
};

// The children of `parent` whose command line holds `marker`; a zombie has
// none left and counts whatever it ran.
inline std::vector<Child> ChildrenOf(int parent, const std::string& marker) {
  std::vector<Child> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d) return out;
  while (auto* e = ::readdir(d.get())) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string line = FirstLine(ReadProcFile("/proc/" + std::to_string(pid) + "/stat"));
    if (line.empty()) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = '?';
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    // A process in the middle of an exec shows an empty command line for a
    // moment (its new memory has no arguments yet): read again until it has
    // them. Only a zombie or a gone process keeps it empty.
    std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    std::string args = ReadProcFile(cmdline);
    for (int i = 0;
         i < 1000 && args.empty() && state != 'Z' && ::access(cmdline.c_str(), F_OK) == 0; i++) {
      ::usleep(1000);
      args = ReadProcFile(cmdline);
    }
    if (state == 'Z' || args.find(marker) != std::string::npos) out.push_back({pid, state});
  }
  return out;
}

// The live processes anywhere on the host (orphans included) whose command
// line holds `marker`; zombies are left out.
inline std::vector<int> ProcessesAnywhere(const std::string& marker) {
  std::vector<int> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc"), ::closedir);
  if (!d) return out;
  while (auto* e = ::readdir(d.get())) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    std::string line = FirstLine(ReadProcFile("/proc/" + std::to_string(pid) + "/stat"));
    auto close = line.rfind(')');
    if (close == std::string::npos || line.compare(close, 4, ") Z ") == 0) continue;
    if (ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline").find(marker) !=
        std::string::npos) {
      out.push_back(pid);
    }
  }
  return out;
}

// "pid (name) state ..." of each child, for a failure message.
inline std::string Describe(const std::vector<Child>& kids) {
  std::string out;
  for (const auto& k : kids) {
    out += FirstLine(ReadProcFile("/proc/" + std::to_string(k.pid) + "/stat")) + "\n";
  }
  return out;
}

}  // namespace testutil
