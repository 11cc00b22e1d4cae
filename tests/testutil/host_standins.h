// Stand-ins for the host that the init wizard sets up, for its tests: a
// scratch folder, a "systemctl" that records its calls and exits with the
// status each test chooses per subcommand, and small ffmpeg look-alikes that
// print a chosen version line. Not thread-safe.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/slurp.h"

namespace testutil {

namespace fs = std::filesystem;

inline unsigned Mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A folder below the system's temporary folder, removed with its contents.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "ffv_host") {
    std::string tmpl = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl;
    path_ = tmpl;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Writes an executable file (mode 0755), its folders made first.
inline void WriteExecutable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms(0755));
}

// A program answering -version with `version_line` (and exit status
// `status`), as an ffmpeg build would.
inline void WriteFakeFFmpeg(const fs::path& path, const std::string& version_line, int status = 0) {
  WriteExecutable(path, "#!/bin/sh\nprintf '%s\\n' '" + version_line +
                            "'\nprintf 'built with gcc\\n'\nexit " + std::to_string(status) + "\n");
}

// "systemctl" in `bin`: appends its arguments as one line to `log` and exits
// with the status given for its first argument (0 for the others).
inline void WriteSystemctl(const fs::path& bin, const fs::path& log,
                           const std::map<std::string, int>& status = {}) {
  std::string script = "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\ncase \"$1\" in\n";
  for (const auto& [sub, code] : status)
    script += "  " + sub + ") exit " + std::to_string(code) + ";;\n";
  script += "esac\nexit 0\n";
  WriteExecutable(bin / "systemctl", script);
}

// The calls the stand-in recorded, one per line.
inline std::vector<std::string> SystemctlCalls(const fs::path& log) {
  std::vector<std::string> calls;
  std::istringstream in(Slurp(log));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

// Sets PATH for the life of this object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace testutil
