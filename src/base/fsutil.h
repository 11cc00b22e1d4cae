// File-system helpers shared by the packages that set a host up (the init
// wizard, the ffmpeg installer, the systemd unit writer). Stateless; safe
// from any thread.
#pragma once
#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace base {

// Creates `path` and its missing parents, each new folder with exactly
// `mode` whatever the process's umask; folders that exist keep their mode.
// Fails with "mkdir <path>: <reason>", also when an element is not a folder.
Error MakeDirs(const std::string& path, mode_t mode);

// Whether any file-system entry (a dangling link included) is at `path`.
bool EntryExists(const std::string& path);

}  // namespace base
