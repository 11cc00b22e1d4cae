// Running a short-lived helper program to its end and waiting for it: the
// init wizard's calls of ffmpeg, tar and systemctl. Nothing here is for the
// service's own children (those are supervised by the stream engine). The
// caller blocks until the program ends. Stateless; safe from any thread.
#pragma once
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// Runs argv[0] (looked up on PATH when it holds no slash) with `argv`,
// standard input from /dev/null, standard error discarded, no other
// descriptor inherited, and waits for it. Standard output is returned when
// `capture` is set and discarded otherwise. The error is "exec <name>:
// <reason>" when it cannot start, "exit status N" for a status other than
// 0, and "signal: <description>" when a signal ended it.
Result<std::string> RunCommand(const std::vector<std::string>& argv, bool capture);

// The text of an errno in the program's lower-case style ("no such file or
// directory").
std::string ErrnoText(int err);

}  // namespace base
