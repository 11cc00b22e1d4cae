#include "models/files/files.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/command.h"

namespace models::files {

base::Error ValidateWorkingDirectory(const std::string& path) {
  if (path.empty() || path == "/") return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return base::Errorf("stat {}: {}", path, base::ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return base::Errorf("{} is not a directory", path);
  return {};
}

}  // namespace models::files
