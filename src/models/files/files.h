// The file area: a folder level listed, folders made, uploads written and
// files opened for download, every path kept inside the working directory.
// A path is judged after its links are resolved and by whole path
// components, and the operations then work on that resolved path, so no
// symlink leads out. The temporary download links live in TmpLinks.
// Thread-safety: FileArea, Upload's factory and TmpLinks are safe from any
// thread; an Upload belongs to one caller. Everything that touches the disk
// blocks: call it on the area's own threads (FileArea::Run) or the blocking
// pool, never on a loop.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace models::files {

// How long a download token lives, and how often expired ones are swept.
constexpr std::chrono::minutes TmpLinkLifetime{15};
constexpr std::chrono::seconds TmpLinkSweepPeriod{300};
constexpr size_t kTokenLength = 12;
// How deep below a file system's top the stale upload temporaries are
// sought (each level holds one open folder while the search is under way).
constexpr int kUploadSweepDepth = 64;

struct File {
  std::string id;  // the entry's name
  std::string name;
  int64_t size = 0;
  base::Time created_at;  // modification time, local zone
  std::string owner;
  std::string rules;  // "644"; "" without any permission bit

  void WriteJson(base::JsonWriter& w) const;
};

struct Folder {
  std::string id;  // the base name
  std::string name;
  std::string path;  // as requested; "" in sub-folder entries
  base::Time created_at;
  std::string owner;
  std::string rules;
  // Lists of the listed folder ([] when empty); null in sub-folder entries.
  std::optional<std::vector<File>> files;
  std::optional<std::vector<Folder>> folders;

  void WriteJson(base::JsonWriter& w) const;
};

// "" and "/" are accepted; any other path must exist and be a folder (links
// followed). The error names the path and the cause.
base::Error ValidateWorkingDirectory(const std::string& path);

// `length` characters of [a-zA-Z0-9], each drawn uniformly from the
// kernel's cryptographic random source.
std::string generateRandomToken(size_t length);

// The last element of a path as the file system sees it: "a/b.txt" ->
// "b.txt", "a/b/" -> "b", "" -> ".", "/" -> "/".
std::string BaseName(std::string_view path);
// The path cleaned lexically: repeated separators joined, "." removed, ".."
// resolved against the element before it, no trailing separator; "" -> ".".
std::string CleanPath(std::string_view path);
// `a` and `b` joined with one separator and cleaned; "" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// The owner's user name of a user id, "" when the user database has none.
std::string getOwner(uint32_t uid);

// A file opened for download: the descriptor (closed with the object), its
// length and modification time. Not copyable.
class OpenFile {
 public:
  OpenFile(int fd, uint64_t size, int64_t mtime_unix) : fd_(fd), size_(size), mtime_(mtime_unix) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int Fd() const { return fd_; }
  uint64_t Size() const { return size_; }
  int64_t ModifiedUnix() const { return mtime_; }

 private:
  const int fd_;
  const uint64_t size_;
  const int64_t mtime_;
};

// Opens an unnamed file in the folder `dir` as open(2) with O_TMPFILE does
// (write-only, mode 0666 less the umask): the descriptor, or -1 with errno.
using OpenUnnamedFn = int (*)(const char* dir);

class FileArea {
 public:
  // The area's work runs on `pool` (the runtime's file pool), which must
  // outlive it. `open_unnamed` replaces the O_TMPFILE open (tests: one that
  // fails as a file system without unnamed files does).
  explicit FileArea(boost::asio::thread_pool& pool, OpenUnnamedFn open_unnamed = nullptr);
  // Waits until the work it queued is done (or dropped by the pool's stop).
  ~FileArea();
  FileArea(const FileArea&) = delete;
  FileArea& operator=(const FileArea&) = delete;

  // Runs `fn` on the area's pool, so that a file-system call that hangs (a
  // stalled network mount, a huge folder) holds its threads and not the
  // ones that supervision, settings and the heartbeat need. Work still
  // queued when the area ends is done first.
  void Run(std::function<void()> fn);

  // The folder a listing without a path shows; "" leaves it as it is.
  void SetDirectory(const std::string& path);
  // The sandbox root; "" means "/" (every path allowed).
  void SetWorkingDirectory(const std::string& path);
  std::string CurrentFolder() const;

  // The path, links resolved (the part that does not exist yet appended as
  // it is), when it lies inside the working directory; else "access denied:
  // path is outside working directory" (or why it could not be judged).
  base::Result<std::string> isPathAllowed(const std::string& path) const;

  // One level of the folder `path` ("" the current folder), which becomes the
  // current folder once allowed. A missing path shows its nearest existing
  // parent inside the area; a file is "invalid argument".
  base::Result<Folder> ReadFolder(const std::string& path);
  // Makes `path`/`name` and its missing parents (0755); an existing folder
  // is no error. The result becomes the current folder once allowed.
  base::Error CreateFolder(const std::string& name, const std::string& path);
  // The file, checked and opened for reading; a folder is refused.
  base::Result<std::shared_ptr<OpenFile>> DownloadFile(const std::string& path) const;

  // Removes the named upload temporaries (".upload-" + a token + ".tmp",
  // regular files only) that a crashed run left in the working directory,
  // each logged; how many. Only file systems of the area that refuse
  // unnamed files can hold them, so only those (and those where that cannot
  // be told) are searched, of the one the working directory is on and those
  // mounted inside it, each without following links or crossing into
  // another file system, down to kUploadSweepDepth folders. Blocks; stops
  // early when the area ends.
  size_t RemoveStaleUploads() const;

  // An unnamed file in `dir`, or -1 with errno.
  int OpenUnnamed(const std::string& dir) const;

 private:
  base::Result<Folder> readFolderRecursive(std::string path) FFV_REQUIRES(foldersMutex);

  // Constant after construction.
  const OpenUnnamedFn openUnnamed;
  // State below is guarded by foldersMutex.
  mutable base::Mutex foldersMutex;
  std::string currentFolder FFV_GUARDED_BY(foldersMutex);
  std::string workingDirectory FFV_GUARDED_BY(foldersMutex) = "/";
  // Last: its work ends before anything it uses.
  struct Work;
  std::unique_ptr<Work> work_;
};

// One upload under way: the content goes to a new unnamed file in the
// target's folder (a named temporary one where the file system has no
// unnamed files), which Commit syncs, names and renames over the target;
// until then the old file stays as it was, a crash leaves nothing behind
// (or a named file that FileArea::RemoveStaleUploads removes at the next
// start), and an Upload destroyed uncommitted removes what it wrote. A target that
// is a symlink is replaced, never written through; one that is a FIFO,
// socket or device is refused.
class Upload {
 public:
  // Checks the target, makes its folders ("failed to create directory: ...")
  // and the temporary file ("failed to create file: ...").
  static base::Result<std::unique_ptr<Upload>> Begin(const FileArea& area,
                                                     const std::string& target);
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // "failed to copy file content: ..." on a failed write.
  base::Error Write(std::string_view data);
  // Syncs, closes and renames; the Upload is spent either way.
  base::Error Commit();
  // The temporary file's path (for tests and logs); "" while it is unnamed.
  const std::string& TempPath() const { return tmp_; }

 private:
  Upload(int fd, std::string tmp, std::string target, std::string dir)
      : fd_(fd), tmp_(std::move(tmp)), target_(std::move(target)), dir_(std::move(dir)) {}
  void Discard();

  int fd_;
  std::string tmp_;
  std::string target_;  // resolved
  std::string dir_;     // the target's folder, resolved
};

// The whole content at once (small uploads and tests).
base::Error UploadFile(const FileArea& area, const std::string& path, std::string_view content);

struct TmpLinkTimings {
  std::chrono::milliseconds lifetime = TmpLinkLifetime;
  std::chrono::milliseconds sweep = TmpLinkSweepPeriod;
};

// The temporary download links: token -> path, each valid for any number
// of downloads until it expires.
class TmpLinks {
 public:
  // The lifetimes and sweeps are counted on `clock`.
  explicit TmpLinks(TmpLinkTimings t = {},
                    std::shared_ptr<base::Clock> clock = base::Clock::System())
      : timings_(t), clock_(std::move(clock)) {}
  TmpLinks(const TmpLinks&) = delete;
  TmpLinks& operator=(const TmpLinks&) = delete;

  // A new token for a readable file inside the area; the refusal, "failed to
  // open file: ..." or, for a folder, "failed to open file: open <path>: Is a
  // directory".
  base::Result<std::string> GenerateTmpToken(const FileArea& area, const std::string& path);
  std::string addLink(const std::string& path);
  // The token's path; "token not found", or "token expired" (the token is
  // then removed).
  base::Result<std::string> CheckToken(const std::string& token);
  // Removes every expired token.
  void Sweep();
  size_t Count() const;
  // Sweeps every timings.sweep on `io` until `ctx` ends.
  void InitTmpLinks(boost::asio::io_context& io, const std::shared_ptr<base::Context>& ctx);

 private:
  struct TmpLink {
    std::string Path;
    base::Clock::TimePoint Exp;
  };
  // Constant after construction.
  const TmpLinkTimings timings_;
  const std::shared_ptr<base::Clock> clock_;
  // State below is guarded by linksLock.
  mutable base::Mutex linksLock;
  std::map<std::string, TmpLink, std::less<>> tmpLinks FFV_GUARDED_BY(linksLock);
};

}  // namespace models::files
