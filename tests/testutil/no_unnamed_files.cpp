// Preloaded (LD_PRELOAD) into the service by end-to-end tests: every open
// with O_TMPFILE fails with EOPNOTSUPP, as it does on a file system without
// unnamed files (NFS, many FUSE ones), so the service takes the paths it
// takes there; every other open is passed on.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

using OpenFn = int (*)(const char*, int, ...);

// open64 is open with large files, which are the default here.
extern "C" int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  static const auto real = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "open64"));
  return real(path, flags, mode);
}

extern "C" int open(const char* path, int flags, ...) __attribute__((alias("open64")));
