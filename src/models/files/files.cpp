#include "models/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/json_record.h"
#include "base/log.h"
#include "base/ticker.h"

namespace models::files {
namespace {

constexpr std::string_view kTokenAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string ErrText(int err) { return std::strerror(err); }

base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, ErrText(err));
}

base::Time ModTime(const struct stat& st) {
  auto t = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return base::Time::Local(base::SysTime(std::chrono::duration_cast<base::Nanos>(t)));
}

std::string Rules(mode_t mode) {
  unsigned bits = mode & 0777;
  return bits == 0 ? std::string() : fmt::format("{:o}", bits);
}

// The parent of a cleaned path: "/a/b" -> "/a", "/a" -> "/", "a" -> ".".
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

// The path made absolute against the process's current folder, cleaned.
base::Result<std::string> Absolute(const std::string& path) {
  if (path.starts_with('/')) return {CleanPath(path), {}};
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return {{}, PathError("getwd", "", errno)};
  std::string out = JoinPath(cwd, path);
  std::free(cwd);
  return {out, {}};
}

// An absolute clean path with the links of its longest existing prefix
// resolved; what does not exist yet (it holds no links) is appended as it is.
base::Result<std::string> Resolve(const std::string& abs) {
  std::string head = abs;
  std::string tail;
  while (true) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string out = real;
      std::free(real);
      if (!tail.empty()) out = JoinPath(out, tail);
      return {out, {}};
    }
    int err = errno;
    if ((err != ENOENT && err != ENOTDIR) || head == "/")
      return {{}, PathError("realpath", head, err)};
    size_t slash = head.rfind('/');
    std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// Whether the absolute clean `path` is `root` or below it, by whole
// components: "/srv/media2" is not inside "/srv/media".
bool Within(const std::string& path, const std::string& root) {
  return root == "/" || path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

base::Result<std::string> Allowed(const std::string& path, const std::string& root_text) {
  // A NUL would cut the path short for the kernel after the check judged all
  // of it.
  if (path.find('\0') != std::string::npos)
    return {{}, base::Error::New("failed to resolve path: invalid argument")};
  auto [abs, aerr] = Absolute(path);
  if (aerr) return {{}, base::Wrap("failed to resolve path", aerr)};
  if (root_text.empty() || root_text == "/") return {abs, {}};
  auto [root_abs, rerr] = Absolute(root_text);
  if (rerr) return {{}, base::Wrap("failed to resolve working directory", rerr)};
  auto [root, rooterr] = Resolve(root_abs);
  if (rooterr) return {{}, base::Wrap("failed to resolve working directory", rooterr)};
  auto [real, perr] = Resolve(abs);
  if (perr) return {{}, base::Wrap("failed to resolve path", perr)};
  if (!Within(real, root))
    return {{}, base::Error::New("access denied: path is outside working directory")};
  return {real, {}};
}

// Makes `path` and its missing parents with mode 0755 (less the umask).
base::Error MkdirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Error() : PathError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

base::Error NotRegular(std::string_view shown) {
  return base::Errorf("open {}: not a regular file", shown);
}

// `resolved` opened for reading; a folder is refused, and so is anything
// else that is not a regular file: a FIFO without a writer would block the
// open (and the thread with it) for as long as it has none, and a device
// may act on being opened at all. `shown` names it in errors.
base::Result<std::shared_ptr<OpenFile>> OpenForRead(const std::string& resolved,
                                                    const std::string& shown) {
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return {{}, NotRegular(shown)};
  }
  // Swapped for a FIFO since the look: the open still returns at once.
  int fd = ::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {{}, PathError("open", shown, errno)};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return {{}, PathError("stat", shown, err)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {{}, S_ISDIR(st.st_mode) ? PathError("open", shown, EISDIR) : NotRegular(shown)};
  }
  return {std::make_shared<OpenFile>(fd, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec), {}};
}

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
  return name.substr(kUploadPrefix.size(), kUploadTokenLength).find_first_not_of(kTokenAlphabet) ==
         std::string_view::npos;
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

FFV_JSON_RECORD(File, ("", "File"), (id, "id"), (name, "name"), (size, "size"),
                (created_at, "created_at"), (owner, "owner"), (rules, "rules"))
FFV_JSON_WRITER(File)

FFV_JSON_RECORD(Folder, ("", "Folder"), (id, "id"), (name, "name"), (path, "path"),
                (created_at, "created_at"), (owner, "owner"), (rules, "rules"), (files, "files"),
                (folders, "folders"))
FFV_JSON_WRITER(Folder)

base::Error ValidateWorkingDirectory(const std::string& path) {
  if (path.empty() || path == "/") return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("{} is not a directory", path);
  return {};
}

std::string generateRandomToken(size_t length) {
  std::string out;
  out.reserve(length);
  // Bytes of 248 and above are dropped so that every character is equally
  // likely (248 = 4 * 62).
  unsigned char bytes[64];
  while (out.size() < length) {
    ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source no token can be made safely.
      std::abort();
    }
    for (ssize_t i = 0; i < n && out.size() < length; i++) {
      if (bytes[i] < 248) out += kTokenAlphabet[bytes[i] % kTokenAlphabet.size()];
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    std::string_view part = path.substr(i, slash == std::string_view::npos ? slash : slash - i);
    i = slash == std::string_view::npos ? path.size() : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string getOwner(uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name;
}

struct FileArea::Work {
  boost::asio::thread_pool pool{2};
  // Set when the area ends: a search for stale uploads stops early.
  std::atomic<bool> ending{false};
};

FileArea::FileArea(OpenUnnamedFn open_unnamed)
    : openUnnamed(open_unnamed), work_(std::make_unique<Work>()) {}

FileArea::~FileArea() {
  work_->ending = true;
  work_->pool.join();
}

int FileArea::OpenUnnamed(const std::string& dir) const {
  if (openUnnamed != nullptr) return openUnnamed(dir.c_str());
  return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

size_t FileArea::RemoveStaleUploads() const {
  std::string root_text;
  {
    std::lock_guard lock(foldersMutex);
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

void FileArea::Run(std::function<void()> fn) { boost::asio::post(work_->pool, std::move(fn)); }

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

void FileArea::SetDirectory(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lock(foldersMutex);
  currentFolder = path;
}

void FileArea::SetWorkingDirectory(const std::string& path) {
  std::lock_guard lock(foldersMutex);
  workingDirectory = path.empty() ? "/" : path;
}

std::string FileArea::CurrentFolder() const {
  std::lock_guard lock(foldersMutex);
  return currentFolder;
}

base::Result<std::string> FileArea::isPathAllowed(const std::string& path) const {
  std::string root;
  {
    std::lock_guard lock(foldersMutex);
    root = workingDirectory;
  }
  return Allowed(path, root);
}

base::Result<Folder> FileArea::ReadFolder(const std::string& path) {
  std::lock_guard lock(foldersMutex);
  std::string p = path.empty() ? currentFolder : path;
  if (p.empty()) {
    char* exe = ::realpath("/proc/self/exe", nullptr);
    if (exe == nullptr) {
      auto err = PathError("readlink", "/proc/self/exe", errno);
      base::log::Error("Error getting executable path", {{"error", err}});
      return {{}, err};
    }
    p = JoinPath(DirName(exe), "files");
    std::free(exe);
  }
  // A refused path never becomes the current folder, so only the first
  // folder (the configured one, or "files" beside the executable) can lie
  // outside the area: a listing without a path then opens the area itself
  // rather than a refusal the operator has no way out of.
  if (auto [real, err] = Allowed(p, workingDirectory); err) {
    if (!path.empty()) return {{}, err};
    p = workingDirectory;
    if (auto [wreal, werr] = Allowed(p, workingDirectory); werr) return {{}, werr};
  }
  currentFolder = p;
  return readFolderRecursive(p);
}

base::Result<Folder> FileArea::readFolderRecursive(std::string path) {
  while (true) {
    auto [real, aerr] = Allowed(path, workingDirectory);
    if (aerr) return {{}, aerr};
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) {
      int err = errno;
      if (err != ENOENT) return {{}, PathError("stat", path, err)};
      std::string parent = DirName(CleanPath(path));
      if (parent == CleanPath(path)) {
        currentFolder = path;
        Folder f;
        f.id = f.name = BaseName(path);
        f.path = path;
        f.created_at = base::Time::Now();
        f.rules = "755";
        f.files.emplace();
        f.folders.emplace();
        return {f, {}};
      }
      // The walk never lists a folder outside the working directory.
      if (auto [preal, perr] = Allowed(parent, workingDirectory); perr) return {{}, perr};
      currentFolder = parent;
      path = parent;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return {{}, base::Error::New("invalid argument")};

    Folder folder;
    folder.id = folder.name = BaseName(path);
    folder.path = path;
    folder.created_at = ModTime(st);
    folder.owner = getOwner(st.st_uid);
    folder.rules = Rules(st.st_mode);
    folder.files.emplace();
    folder.folders.emplace();

    DIR* dir = ::opendir(real.c_str());
    if (dir == nullptr) return {{}, PathError("open", path, errno)};
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    int rerr = errno;
    if (rerr != 0) {
      ::closedir(dir);
      return {{}, PathError("readdirent", path, rerr)};
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      struct stat est {};
      // Not following links: a link is listed as a file, wherever it points.
      if (::fstatat(::dirfd(dir), n.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        // Gone since the folder was read (a rotating recording, say): it is
        // not part of the folder any more, and the rest still is.
        if (err == ENOENT) continue;
        ::closedir(dir);
        return {{}, PathError("lstat", JoinPath(path, n), err)};
      }
      if (S_ISDIR(est.st_mode)) {
        Folder sub;
        sub.id = sub.name = n;
        sub.created_at = ModTime(est);
        sub.owner = getOwner(est.st_uid);
        sub.rules = Rules(est.st_mode);
        folder.folders->push_back(std::move(sub));
      } else {
        File f;
        f.id = f.name = n;
        f.size = static_cast<int64_t>(est.st_size);
        f.created_at = ModTime(est);
        f.owner = getOwner(est.st_uid);
        f.rules = Rules(est.st_mode);
        folder.files->push_back(std::move(f));
      }
    }
    ::closedir(dir);
    return {folder, {}};
  }
}

base::Error FileArea::CreateFolder(const std::string& name, const std::string& path) {
  std::lock_guard lock(foldersMutex);
  std::string joined = JoinPath(path, name);
  // Checked before it moves the current folder.
  auto [real, err] = Allowed(joined, workingDirectory);
  if (err) return err;
  currentFolder = joined;
  return MkdirAll(real);
}

base::Result<std::shared_ptr<OpenFile>> FileArea::DownloadFile(const std::string& path) const {
  auto [real, err] = isPathAllowed(path);
  if (err) return {{}, err};
  return OpenForRead(real, path);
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

base::Result<std::string> TmpLinks::GenerateTmpToken(const FileArea& area,
                                                     const std::string& path) {
  auto [real, err] = area.isPathAllowed(path);
  if (err) return {{}, err};
  // Proves the file can be read; a folder gets no token.
  auto [file, oerr] = OpenForRead(real, path);
  if (oerr) return {{}, base::Wrap("failed to open file", oerr)};
  file.reset();
  return {addLink(path), {}};
}

std::string TmpLinks::addLink(const std::string& path) {
  std::string token = generateRandomToken(kTokenLength);
  std::lock_guard lock(linksLock);
  tmpLinks[token] = TmpLink{path, clock_->Now() + timings_.lifetime};
  return token;
}

base::Result<std::string> TmpLinks::CheckToken(const std::string& token) {
  std::lock_guard lock(linksLock);
  auto it = tmpLinks.find(token);
  if (it == tmpLinks.end()) return {{}, base::Error::New("token not found")};
  if (it->second.Exp < clock_->Now()) {
    tmpLinks.erase(it);
    return {{}, base::Error::New("token expired")};
  }
  return {it->second.Path, {}};
}

void TmpLinks::Sweep() {
  auto now = clock_->Now();
  std::lock_guard lock(linksLock);
  std::erase_if(tmpLinks, [now](const auto& kv) { return kv.second.Exp < now; });
}

size_t TmpLinks::Count() const {
  std::lock_guard lock(linksLock);
  return tmpLinks.size();
}

void TmpLinks::InitTmpLinks(boost::asio::io_context& io,
                            const std::shared_ptr<base::Context>& ctx) {
  auto period = timings_.sweep;
  base::StartTicker(
      io, [period] { return period; }, [this] { Sweep(); }, ctx, clock_);
}

}  // namespace models::files
