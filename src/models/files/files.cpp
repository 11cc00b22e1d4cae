/*
 * Judges paths against the working directory, makes and opens files on disk, and queues the area's
 * blocking work. Allowed makes a path absolute, resolves links in it and in the root, and compares
 * the two; callers then work on the path it returns, not on the one they were given. FileArea
 * guards its folder settings with foldersMutex and counts posted work under a separate mutex, so
 * that its destructor can wait for that work.
 */
#include "models/files/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "models/files/files_internal.h"

namespace models::files {
namespace internal {

base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut, so "/a" gives "/"; without it the empty rest would be cleaned to
  // ".".
  return CleanPath(path.substr(0, slash + 1));
}

base::Result<std::string> Absolute(const std::string& path) {
  if (path.starts_with('/')) return {CleanPath(path), {}};
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return {{}, PathError("getwd", "", errno)};
  std::string out = JoinPath(cwd, path);
  std::free(cwd);
  return {out, {}};
}

base::Result<std::string> Resolve(const std::string& abs) {
  std::string head = abs;
  std::string tail;
  // Moves one component at a time from head to tail until realpath succeeds. If only "/srv"
  // exists, "/srv/a/b" goes through tail "b", then "a/b", and comes out as the real "/srv" plus
  // "a/b". The input must be absolute: without a slash, head would never shrink.
  while (true) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string out = real;
      std::free(real);
      if (!tail.empty()) out = JoinPath(out, tail);
      return {out, {}};
    }
    int err = errno;
    // Only a missing component, or one below a non-folder, is worth retrying higher up. Other
    // errors end the search, and so does "/", which has no parent.
    if ((err != ENOENT && err != ENOTDIR) || head == "/")
      return {{}, PathError("realpath", head, err)};
    size_t slash = head.rfind('/');
    std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool Within(const std::string& path, const std::string& root) {
  // "/" needs its own case: it already ends in the separator, so for "/srv" the character after
  // the root would be "s", not "/".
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
  // Without a restriction the path comes back absolute and cleaned, but with its links unresolved.
  if (root_text.empty() || root_text == "/") return {abs, {}};
  auto [root_abs, rerr] = Absolute(root_text);
  if (rerr) return {{}, base::Wrap("failed to resolve working directory", rerr)};
  // The root is resolved as well; otherwise a working directory reached through a link would never
  // match the resolved paths below it.
  auto [root, rooterr] = Resolve(root_abs);
  if (rooterr) return {{}, base::Wrap("failed to resolve working directory", rooterr)};
  auto [real, perr] = Resolve(abs);
  if (perr) return {{}, base::Wrap("failed to resolve path", perr)};
  if (!Within(real, root))
    return {{}, base::Error::New("access denied: path is outside working directory")};
  return {real, {}};
}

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
    // Another thread or process may have made the folder since the stat above; that counts as
    // success.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

base::Error NotRegular(std::string_view shown) {
  return base::Errorf("open {}: not a regular file", shown);
}

base::Result<std::shared_ptr<OpenFile>> OpenForRead(const std::string& resolved,
                                                    const std::string& shown) {
  struct stat st {};
  // Looks before opening, because opening a device can itself have effects. A failed stat is left
  // for the open to report, and a folder is refused further down.
  if (::stat(resolved.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return {{}, NotRegular(shown)};
  }
  // Swapped for a FIFO since the look: the open still returns at once.
  int fd = ::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {{}, PathError("open", shown, errno)};
  // Type, size and time are read from the descriptor, so they describe the file really opened even
  // if the path now names another.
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

}  // namespace internal

using internal::Allowed;
using internal::OpenForRead;
using internal::PathError;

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
      // 247 % 62 is 61, the last character. Bytes 248 to 255 would map to 0 to 7 and favour the
      // first eight letters.
      if (bytes[i] < 248)
        out += internal::kTokenAlphabet[bytes[i] % internal::kTokenAlphabet.size()];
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
      // ".." removes the element before it. With nothing to remove, it is dropped at the root
      // ("/../a" gives "/a") but kept in a relative path ("../a" stays).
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
  // ".." in `b` can climb out of `a`: "/a" and "../b" give "/b". A caller that needs the result
  // inside `a` must check it afterwards.
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

FileArea::FileArea(boost::asio::thread_pool& pool, OpenUnnamedFn open_unnamed)
    : openUnnamed(open_unnamed), work_(std::make_unique<Work>(pool)) {}

// Sets `ending` before waiting, so a search for stale uploads breaks off early. It must not run
// inside work queued by Run, whose own count would keep it waiting forever.
FileArea::~FileArea() {
  work_->ending = true;
  base::MutexLock lock(work_->mu);
  while (work_->queued > 0) work_->idle.Wait(work_->mu);
}

void FileArea::Run(std::function<void()> fn) {
  // Counted off when the work has run, or when the pool drops it unrun;
  // what the work holds goes first.
  struct Done {
    explicit Done(Work* work) : w(work) {}
    ~Done() {
      // Signalled with the lock held, so the waiting destructor cannot go on to free Work before
      // this is finished with it.
      base::MutexLock lock(w->mu);
      if (--w->queued == 0) w->idle.SignalAll();
    }
    Work* w;
  };
  struct Job {
    // Shared, so copies of the job count off once, when the last one goes. Declared before `fn`
    // because members are destroyed in reverse order.
    std::shared_ptr<Done> done;
    std::function<void()> fn;
    void operator()() {
      fn();
      fn = nullptr;
    }
  };
  {
    base::MutexLock lock(work_->mu);
    // Counted before posting; otherwise a quick job could count off first, or the destructor could
    // see zero with work on its way.
    ++work_->queued;
  }
  boost::asio::post(work_->pool, Job{std::make_shared<Done>(work_.get()), std::move(fn)});
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

void FileArea::SetDirectory(const std::string& path) {
  if (path.empty()) return;
  base::MutexLock lock(foldersMutex);
  currentFolder = path;
}

void FileArea::SetWorkingDirectory(const std::string& path) {
  base::MutexLock lock(foldersMutex);
  workingDirectory = path.empty() ? "/" : path;
}

std::string FileArea::CurrentFolder() const {
  base::MutexLock lock(foldersMutex);
  return currentFolder;
}

base::Result<std::string> FileArea::isPathAllowed(const std::string& path) const {
  std::string root;
  {
    base::MutexLock lock(foldersMutex);
    // Copied out so that the lock is not held while the disk calls in Allowed block.
    root = workingDirectory;
  }
  return Allowed(path, root);
}

base::Result<std::shared_ptr<OpenFile>> FileArea::DownloadFile(const std::string& path) const {
  auto [real, err] = isPathAllowed(path);
  if (err) return {{}, err};
  return OpenForRead(real, path);
}

}  // namespace models::files
