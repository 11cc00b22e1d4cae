// What the parts of the file area (its listing, its uploads, its temporary
// links) share: the paths judged against the working directory, the folders
// made, the files opened for reading, and the area's work on its pool. Plain
// functions, safe from any thread; every one that touches the disk blocks,
// so none runs on a loop.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "models/files/files.h"

namespace models::files {

struct FileArea::Work {
  explicit Work(boost::asio::thread_pool& p) : pool(p) {}
  boost::asio::thread_pool& pool;
  // Set when the area ends: a search for stale uploads stops early.
  std::atomic<bool> ending{false};
  // The work queued on the pool and not yet done or dropped: the area ends
  // once it is none.
  base::Mutex mu;
  base::CondVar idle;
  int queued FFV_GUARDED_BY(mu) = 0;
};

namespace internal {

// The characters of the tokens (download links, upload names).
inline constexpr std::string_view kTokenAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// "<op> <path>: <the errno's text>".
base::Error PathError(std::string_view op, std::string_view path, int err);

// The parent of a cleaned path: "/a/b" -> "/a", "/a" -> "/", "a" -> ".".
std::string DirName(std::string_view path);

// The path made absolute against the process's current folder, cleaned.
base::Result<std::string> Absolute(const std::string& path);

// An absolute clean path with the links of its longest existing prefix
// resolved; what does not exist yet (it holds no links) is appended as it is.
base::Result<std::string> Resolve(const std::string& abs);

// Whether the absolute clean `path` is `root` or below it, by whole
// components: "/srv/media2" is not inside "/srv/media".
bool Within(const std::string& path, const std::string& root);

// `path` resolved, when it lies inside the working directory `root_text`
// ("" or "/": everywhere); else why not.
base::Result<std::string> Allowed(const std::string& path, const std::string& root_text);

// Makes `path` and its missing parents with mode 0755 (less the umask).
base::Error MkdirAll(const std::string& path);

// "open <shown>: not a regular file".
base::Error NotRegular(std::string_view shown);

// `resolved` opened for reading; a folder is refused, and so is anything
// else that is not a regular file: a FIFO without a writer would block the
// open (and the thread with it) for as long as it has none, and a device
// may act on being opened at all. `shown` names it in errors.
base::Result<std::shared_ptr<OpenFile>> OpenForRead(const std::string& resolved,
                                                    const std::string& shown);

}  // namespace internal
}  // namespace models::files
