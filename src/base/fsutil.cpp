/*
 * Creates folder paths by recursion from the outermost missing parent inwards, and tests for
 * entries without following links.
 */
#include "base/fsutil.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/command.h"

namespace base {

Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Errorf("mkdir {}: {}", path, ErrnoText(ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errorf("mkdir {}: {}", path, ErrnoText(ENOTDIR));
  }
  // The parents first, then this one.
  size_t end = path.find_last_not_of('/');
  // Trailing slashes are skipped: "/a/b/" has its last name at 3 and the slash before it at 2, so
  // the parent is "/a". A slash at 0 means the root, which needs no making.
  size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MakeDirs(path.substr(0, slash), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Made meanwhile by someone else: fine while it is a folder.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Errorf("mkdir {}: {}", path, ErrnoText(err));
  }
  // mkdir masks the mode with the umask; chmod sets it in full.
  if (::chmod(path.c_str(), mode) != 0) return Errorf("chmod {}: {}", path, ErrnoText(errno));
  return {};
}

bool EntryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace base
