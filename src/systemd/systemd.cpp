/*
 * Builds and installs a unit file, then has systemctl load, enable and start it; it also finds the
 * running executable and reads one line of input. CreateService makes the folder, takes the text
 * from ServiceText and stores it with WriteFileAtomic. EnableAndStartService does not write the
 * unit itself, so CreateService has to come first for a new service. Failures come back as error
 * values whose text names the step that failed.
 */
#include "systemd/systemd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/command.h"
#include "base/fsutil.h"
#include "base/strings.h"

namespace systemd {

namespace {

std::string UnitPath(const std::string& folder, const std::string& name) {
  return folder + "/" + name + ".service";
}

// One word of an ExecStart line. systemd splits at white space, removes
// quotes, decodes backslash escapes and expands "%" specifiers and "$"
// variables; a word holding any of those is double-quoted with "%%", "$$",
// "\\" and "\"", and control characters as "\xNN", so it arrives unchanged.
std::string ExecWord(std::string_view word) {
  // An empty word counts as not plain: unquoted it would vanish from the line, whereas "" keeps
  // its place as an argument.
  bool plain = !word.empty();
  // Read as unsigned, bytes from 0x80 up do not compare as below a space, so UTF-8 text passes
  // through unescaped.
  for (unsigned char c : word) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '$' || c == '%') {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(word);
  // For example, /opt/a b becomes "/opt/a b" and /opt/50% becomes "/opt/50%%". A single quote
  // forces the quoting but needs no escape inside double quotes.
  std::string q = "\"";
  for (unsigned char c : word) {
    switch (c) {
      case '%':
        q += "%%";
        break;
      case '$':
        q += "$$";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '"':
        q += "\\\"";
        break;
      default:
        if (c < ' ' || c == 0x7f) {
          // Two hex digits with a leading zero: a tab comes out as \x09.
          q += fmt::format("\\x{:02x}", c);
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  q += '"';
  return q;
}

// Writes `text` to `path` with exactly `mode` through a temporary file in
// the same folder and a rename, so a failure leaves the old file as it was.
base::Error WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode) {
  // Hidden and without the ".service" ending, so systemd never takes a
  // left-over temporary for a unit.
  std::filesystem::path p(path);
  std::string tmp = (p.parent_path() / ("." + p.filename().string() + ".XXXXXX")).string();
  // mkstemp replaces the six X characters in tmp itself, so tmp names the real file for the later
  // unlink and rename.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Errorf("open {}: {}", path, base::ErrnoText(errno));
  auto fail = [&](const char* op) {
    // Saved first, because close and unlink may overwrite errno before the message is built.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Errorf("{} {}: {}", op, path, base::ErrnoText(err));
  };
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write may take fewer bytes than asked; the loop goes on from the first byte not yet written.
    off += static_cast<size_t>(n);
  }
  // mkstemp creates the file with owner-only access. fchmod sets the mode exactly, unaffected by
  // the umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd) != 0) return fail("sync");
  // This failure does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("close {}: {}", path, base::ErrnoText(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename {}: {}", path, base::ErrnoText(err));
  }
  return {};
}

}  // namespace

// Both paths pass through ExecWord, so a space does not split an argument, and a line feed,
// written as \x0a, cannot begin a new line of the unit.
std::string ServiceText(const std::string& binary_path, const std::string& config_path) {
  return "[Unit]\n"
         "Description=Morvo Application\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "User=root\n"
         "WorkingDirectory=/root\n"
         "ExecStart=" +
         ExecWord(binary_path) + " " + ExecWord(config_path) +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

base::Error CreateService(const std::string& binary_path, const std::string& config_path,
                          const std::string& name, const Folders& folders) {
  if (base::Error e = base::MakeDirs(folders.unit_dir, 0755)) {
    return base::Errorf("failed to create systemd service directory: {}", e);
  }
  if (base::Error e = WriteFileAtomic(UnitPath(folders.unit_dir, name),
                                      ServiceText(binary_path, config_path), 0644)) {
    return base::Errorf("failed to write systemd service file: {}", e);
  }
  return {};
}

bool ServiceExists(const std::string& name, const Folders& folders) {
  return base::EntryExists(UnitPath(folders.unit_dir, name)) ||
         base::EntryExists(UnitPath(folders.admin_unit_dir, name));
}

std::optional<std::string> OverridingUnit(const std::string& name, const Folders& folders) {
  std::string path = UnitPath(folders.admin_unit_dir, name);
  if (base::EntryExists(path)) return path;
  return std::nullopt;
}

base::Result<std::string> GetBinaryPath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return {{}, base::Errorf("failed to get executable path: {}", base::ErrnoText(errno))};
  std::error_code ec;
  std::filesystem::path abs =
      std::filesystem::absolute(std::string(buf, static_cast<size_t>(n)), ec);
  if (ec) return {{}, base::Errorf("failed to get absolute path: {}", ec.message())};
  // Normalizing works on the text alone, removing "." and ".." without looking at the file system.
  return {abs.lexically_normal().string(), {}};
}

base::Result<std::string> PromptUser(const std::string& prompt, std::FILE* in, std::FILE* out) {
  std::fputs(prompt.c_str(), out);
  std::fflush(out);
  char* line = nullptr;
  size_t cap = 0;
  errno = 0;
  ssize_t n = ::getline(&line, &cap, in);
  // Taken before free and the stream calls below, which could change it.
  int err = errno;
  std::string text = n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
  std::free(line);
  // getline returns -1 or at least one byte, so back() is not reached on an empty text. A last
  // line without a line feed is treated as the end of input.
  if (n < 0 || text.back() != '\n') {
    // A later prompt reads again: on a terminal the operator may still type.
    bool failed = std::ferror(in);
    std::clearerr(in);
    // EIO stands in when the stream reports an error but errno stayed 0.
    if (failed) return {{}, base::Error::New(base::ErrnoText(err ? err : EIO))};
    return {{}, base::Error::New("EOF")};
  }
  return {std::string(base::TrimSpace(text)), {}};
}

base::Error EnableAndStartService(const std::string& name) {
  std::string unit = name + ".service";
  // The order matters: the reload makes systemd read the new unit file before enable and start
  // refer to it.
  struct Step {
    std::vector<std::string> argv;
    const char* failure;
  } steps[] = {
      {{"systemctl", "daemon-reload"}, "failed to reload systemd daemon"},
      {{"systemctl", "enable", unit}, "failed to enable service"},
      {{"systemctl", "start", unit}, "failed to start service"},
  };
  for (const Step& s : steps) {
    if (auto [out, err] = base::RunCommand(s.argv, false); err) {
      return base::Errorf("{}: {}", s.failure, err);
    }
  }
  return {};
}

}  // namespace systemd
