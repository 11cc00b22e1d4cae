#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <vector>

#include "base/log.h"
#include "models/files/files.h"
#include "models/files/files_internal.h"

namespace models::files {
namespace {

using internal::Absolute;
using internal::DirName;
using internal::MkdirAll;
using internal::NotRegular;
using internal::PathError;
using internal::Resolve;
using internal::Within;

// An upload's named file: ".upload-XXXXXXXXXXXX.tmp", a token in the middle.
constexpr std::string_view kUploadPrefix = ".upload-";
constexpr std::string_view kUploadSuffix = ".tmp";
constexpr size_t kUploadTokenLength = 12;

// A fresh name for an upload's file in `dir`.
std::string UploadName(const std::string& dir) {
  return JoinPath(dir, std::string(kUploadPrefix) + generateRandomToken(kUploadTokenLength) +
                           std::string(kUploadSuffix));
}

// Whether `name` is one that UploadName makes.
bool IsUploadName(std::string_view name) {
  if (name.size() != kUploadPrefix.size() + kUploadTokenLength + kUploadSuffix.size() ||
      !name.starts_with(kUploadPrefix) || !name.ends_with(kUploadSuffix)) {
    return false;
  }
  return name.substr(kUploadPrefix.size(), kUploadTokenLength)
             .find_first_not_of(internal::kTokenAlphabet) == std::string_view::npos;
}

// Whether an O_TMPFILE open failed for want of unnamed files on the file
// system (EISDIR: a kernel that has none at all).
bool NoUnnamedFiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

struct Mount {
  std::string point;
  std::string type;  // "" when unknown
};

// A path as /proc/self/mountinfo writes it: a space, tab, newline or
// backslash as a backslash and three octal digits.
std::string UnescapeMountPath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && s.size() - i > 3) {
      std::string_view d = s.substr(i + 1, 3);
      if (d.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// This process's mounts in the order they were made (a later one at the
// same point hides the earlier); none when /proc is not there.
std::vector<Mount> Mounts() {
  std::vector<Mount> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root point options [optional...] - type ..."
    std::vector<std::string_view> f;
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t sp = rest.find(' ');
      f.push_back(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    auto dash = std::find(f.begin() + std::min<size_t>(f.size(), 6), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 1 == f.end()) continue;
    out.push_back({UnescapeMountPath(f[4]), std::string(*(dash + 1))});
  }
  return out;
}

// File systems of the kernel's own, where no one stores files.
bool KernelFileSystem(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "autofs", "binfmt_misc", "bpf",        "cgroup",     "cgroup2",   "configfs", "debugfs",
      "devpts", "devtmpfs",    "efivarfs",   "fusectl",    "hugetlbfs", "mqueue",   "nsfs",
      "proc",   "pstore",      "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",    "tracefs"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// Local file systems whose every folder can hold unnamed files.
bool UnnamedFileSystem(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"bcachefs", "btrfs", "ext2",  "ext3", "ext4",
                                                "f2fs",     "tmpfs", "ubifs", "xfs"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// Where the file systems of the area `root` (absolute, links resolved) begin
// within it: `root` itself, on the file system it lies on, then every mount
// point below it that is not hidden by a later mount at the same point.
std::vector<Mount> AreaFileSystems(const std::string& root) {
  std::vector<Mount> out{{root, ""}};
  size_t longest = 0;
  for (auto& m : Mounts()) {
    if (Within(root, m.point)) {
      if (m.point.size() >= longest) {
        longest = m.point.size();
        out[0].type = m.type;
      }
    } else if (Within(m.point, root)) {
      std::erase_if(out, [&](const Mount& o) { return o.point == m.point; });
      out.push_back(std::move(m));
    }
  }
  return out;
}

// Removes the upload temporaries in the folder open as `fd` (taken over,
// named `shown`) and in its folders on the device `dev`, `depth` levels
// down; how many. Links are never followed: a link is an entry like any
// other, and only a regular file of an upload's name is removed.
size_t SweepFolder(int fd, dev_t dev, const std::string& shown, int depth,
                   const std::atomic<bool>& ending) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  size_t removed = 0;
  std::vector<std::string> folders;
  while (dirent* e = ::readdir(dir)) {
    if (ending) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool upload = IsUploadName(n);
    if (!upload && e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (upload && S_ISREG(st.st_mode)) {
      std::string path = JoinPath(shown, n);
      base::log::Info("Removing stale temporary upload file", {{"file", path}});
      if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) removed++;
    } else if (S_ISDIR(st.st_mode) && st.st_dev == dev && depth > 0) {
      folders.emplace_back(n);
    }
  }
  for (const auto& n : folders) {
    if (ending) break;
    int sub = ::openat(::dirfd(dir), n.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (sub < 0) continue;
    // Not a mount made over it since the look.
    struct stat st {};
    if (::fstat(sub, &st) != 0 || st.st_dev != dev) {
      ::close(sub);
      continue;
    }
    removed += SweepFolder(sub, dev, JoinPath(shown, n), depth - 1, ending);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

int FileArea::OpenUnnamed(const std::string& dir) const {
  if (openUnnamed != nullptr) return openUnnamed(dir.c_str());
  return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

size_t FileArea::RemoveStaleUploads() const {
  std::string root_text;
  {
    base::MutexLock lock(foldersMutex);
    root_text = workingDirectory;
  }
  auto [abs, aerr] = Absolute(root_text);
  if (aerr) return 0;
  auto [root, rerr] = Resolve(abs);
  if (rerr) return 0;
  size_t removed = 0;
  for (const auto& fsys : AreaFileSystems(root)) {
    if (work_->ending) break;
    if (KernelFileSystem(fsys.type)) continue;
    // Where an unnamed file can be made, every upload got one and none was
    // named; where nothing can be written, nothing was left. A top that
    // only its owner may write does not tell (the folders below may be
    // writable), unless the file system is one that always has them; any
    // other refusal has the file system searched.
    int probe = OpenUnnamed(fsys.point);
    if (probe >= 0) {
      ::close(probe);
      continue;
    }
    int perr = errno;
    if (perr == EROFS || perr == ENOENT || perr == ENOTDIR) continue;
    if ((perr == EACCES || perr == EPERM) && UnnamedFileSystem(fsys.type)) continue;
    int fd =
        ::open(fsys.point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      continue;
    }
    removed += SweepFolder(fd, st.st_dev, fsys.point, kUploadSweepDepth, work_->ending);
  }
  return removed;
}

base::Result<std::unique_ptr<Upload>> Upload::Begin(const FileArea& area,
                                                    const std::string& target) {
  // The folder is judged with its links resolved, the name itself is not
  // followed: a link there is replaced like any file.
  auto [abs, aerr] = Absolute(target);
  if (aerr) return {{}, base::Wrap("failed to resolve path", aerr)};
  auto [dir, err] = area.isPathAllowed(DirName(abs));
  if (err) return {{}, err};
  std::string real = JoinPath(dir, BaseName(abs));
  if (auto derr = MkdirAll(dir)) return {{}, base::Wrap("failed to create directory", derr)};
  struct stat st {};
  if (::lstat(real.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {{}, base::Wrap("failed to create file", PathError("open", target, EISDIR))};
    }
    // A link is replaced like a file; a FIFO, socket or device is left alone.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return {{}, base::Wrap("failed to create file", NotRegular(target))};
    }
  }
  // In the target's folder, so the rename stays on one file system; 0666
  // less the umask, as a newly created file gets. Unnamed until it is
  // complete, so a crash under way leaves nothing behind; only a file
  // system without unnamed files gets a named one, which the next start
  // removes should a crash leave it (RemoveStaleUploads).
  int anon = area.OpenUnnamed(dir);
  if (anon >= 0) return {std::unique_ptr<Upload>(new Upload(anon, "", real, dir)), {}};
  if (int uerr = errno; !NoUnnamedFiles(uerr)) {
    return {{}, base::Wrap("failed to create file", PathError("open", target, uerr))};
  }
  for (int attempt = 0;; attempt++) {
    std::string tmp = UploadName(dir);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {std::unique_ptr<Upload>(new Upload(fd, tmp, real, dir)), {}};
    int oerr = errno;
    if (oerr != EEXIST || attempt >= 8)
      return {{}, base::Wrap("failed to create file", PathError("open", target, oerr))};
  }
}

Upload::~Upload() { Discard(); }

void Upload::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

base::Error Upload::Write(std::string_view data) {
  if (fd_ < 0) return base::Errorf("failed to copy file content: upload already finished");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      Discard();
      return base::Wrap("failed to copy file content", PathError("write", target_, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error Upload::Commit() {
  if (fd_ < 0) return base::Errorf("failed to copy file content: upload already finished");
  if (::fsync(fd_) != 0) {
    int err = errno;
    Discard();
    return base::Wrap("failed to copy file content", PathError("sync", target_, err));
  }
  if (tmp_.empty()) {
    // The unnamed file gets its name only now, complete and synced; it
    // bears it just until the rename below.
    std::string fd_path = fmt::format("/proc/self/fd/{}", fd_);
    for (int attempt = 0;; attempt++) {
      std::string name = UploadName(dir_);
      int linked = ::linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
      // Without /proc, the descriptor itself (which needs the right to
      // search any folder).
      if (linked != 0 && errno == ENOENT) {
        linked = ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
      }
      if (linked == 0) {
        tmp_ = name;
        break;
      }
      int err = errno;
      if (err != EEXIST || attempt >= 8) {
        Discard();
        return base::Wrap("failed to create file", PathError("link", target_, err));
      }
    }
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int err = errno;
    Discard();
    return base::Wrap("failed to copy file content", PathError("close", target_, err));
  }
  // Replaces the entry itself: a symlink at the target is replaced, not
  // followed.
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    Discard();
    return base::Wrap("failed to create file", PathError("rename", target_, err));
  }
  tmp_.clear();
  // The new entry survives a power cut too.
  int dfd = ::open(DirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Error UploadFile(const FileArea& area, const std::string& path, std::string_view content) {
  auto [up, err] = Upload::Begin(area, path);
  if (err) return err;
  if (auto werr = up->Write(content)) return werr;
  return up->Commit();
}

}  // namespace models::files
