// Installing the program as a systemd service: the unit file writer, the
// check whether a unit exists, the program's own path, the systemctl calls,
// and the line prompt that the init wizard uses for its text questions.
// Used only by the init wizard, normally as root. Not thread-safe (it reads
// the caller's terminal and runs helper programs one at a time).
#pragma once
#include <cstdio>
#include <optional>
#include <string>

#include "base/error.h"

namespace systemd {

// Where units live: the packages' folder, where the wizard writes, and the
// administrator's folder, whose units take precedence over it.
inline constexpr const char* kUnitDir = "/usr/lib/systemd/system";
inline constexpr const char* kAdminUnitDir = "/etc/systemd/system";

struct Folders {
  std::string unit_dir = kUnitDir;
  std::string admin_unit_dir = kAdminUnitDir;
};

// The unit's text: the service runs as root from /root, is restarted 5 s
// after any exit and gets the configuration path as its only argument. A
// path that systemd would split or expand is quoted and escaped; plain paths
// are written as they are.
std::string ServiceText(const std::string& binary_path, const std::string& config_path);

// Writes "<name>.service" (mode 0644) to the unit folder, made with its
// parents (0755) when missing, replacing any file of that name. Errors:
// "failed to create systemd service directory: ..." and "failed to write
// systemd service file: ...".
base::Error CreateService(const std::string& binary_path, const std::string& config_path,
                          const std::string& name, const Folders& folders = {});

// Whether any entry "<name>.service" is in the unit folder or in the
// administrator's folder; a failed look-up counts as absent.
bool ServiceExists(const std::string& name, const Folders& folders = {});

// The administrator's unit of that name, which would hide a unit written
// to the unit folder; none when there is no such entry.
std::optional<std::string> OverridingUnit(const std::string& name, const Folders& folders = {});

// The absolute path of the running executable. Errors: "failed to get
// executable path: ..." and "failed to get absolute path: ...".
base::Result<std::string> GetBinaryPath();

// Prints `prompt` on `out` without a line break (flushed), reads the next
// line of `in` and returns it without surrounding white space. Lines come
// from the stream's own buffer, so answers typed ahead reach the later
// prompts. The end of input before a line feed is the error "EOF" (the text
// read is dropped); a read failure gives its reason.
base::Result<std::string> PromptUser(const std::string& prompt, std::FILE* in = stdin,
                                     std::FILE* out = stdout);

// Runs "systemctl daemon-reload", "systemctl enable <name>.service" and
// "systemctl start <name>.service" (found on PATH, output discarded), each
// waited for; the first failure ends the sequence: "failed to reload systemd
// daemon: ...", "failed to enable service: ...", "failed to start service:
// ..." with the command's error ("exit status 1").
base::Error EnableAndStartService(const std::string& name);

}  // namespace systemd
