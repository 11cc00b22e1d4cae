// The file area's sandbox root: the check that a configured working
// directory can serve as one. Stateless; safe from any thread.
#pragma once
#include <string>

#include "base/error.h"

namespace models::files {

// "" and "/" (every path allowed) are accepted; any other path must exist
// and be a folder (links followed). The error names the path and the cause.
base::Error ValidateWorkingDirectory(const std::string& path);

}  // namespace models::files
