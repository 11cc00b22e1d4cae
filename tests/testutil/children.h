// The children of a process as /proc shows them, for the tests that count
// what a supervisor leaves behind. Linux only.
#pragma once
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

struct Child {
  int pid = 0;
  char state = '?';  // the kernel's state letter; 'Z' for a zombie
};

// The children of `parent` whose command line holds `marker`; a zombie has
// none left and counts whatever it ran.
inline std::vector<Child> ChildrenOf(int parent, const std::string& marker) {
  std::vector<Child> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = '?';
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (state == 'Z' || args.find(marker) != std::string::npos) out.push_back({pid, state});
  }
  ::closedir(d);
  return out;
}

// "pid (name) state ..." of each child, for a failure message.
inline std::string Describe(const std::vector<Child>& kids) {
  std::string out;
  for (const auto& k : kids) {
    std::ifstream stat("/proc/" + std::to_string(k.pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    out += line + "\n";
  }
  return out;
}

}  // namespace testutil
