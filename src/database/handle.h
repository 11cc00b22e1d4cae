// The open database's handle: its one writer connection, its pool of
// readers, and how the file is opened, given its tables and indexes and made
// again when it is lost. Private to the database package.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "database/database.h"
#include "database/sqlite.h"

namespace database {

namespace internal {

// How long a statement waits for a lock held by another connection.
inline constexpr int kBusyTimeoutMs = 5000;

// The device and inode of the file at a path: which file that path names.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// What the path names now: the file, or nothing (errno ENOENT or ENOTDIR),
// or an error that tells neither (errno of stat).
struct PathState {
  std::optional<FileId> file;
  bool missing = false;
};

PathState StatPath(const std::string& path);

// Opens (creating it when missing) the writer connection of the file, in WAL
// mode with the journal size limit.
base::Result<std::unique_ptr<Connection>> OpenWriter(const std::string& path);
// Creates the missing tables and indexes; failures are logged.
void CreateSchema(Connection& c);
// Makes `dir` and its missing parents with mode 0755.
base::Error MakeDirs(const std::filesystem::path& dir);

}  // namespace internal

// The open database: its one writer connection and its pool of readers.
// Before each write the writer checks that `path_` still names the file it
// has open; when it does not (the file was deleted or replaced), the
// connections of the old file are let go and a new database is made there.
class Database::Handle {
 public:
  // A read connection borrowed from the pool; returned when destroyed.
  class Reader {
   public:
    Reader() = default;
    Reader(Handle* h, std::unique_ptr<Connection> conn, uint64_t generation)
        : h_(h), conn_(std::move(conn)), generation_(generation) {}
    Reader(Reader&&) = default;
    Reader& operator=(Reader&&) = default;
    ~Reader() {
      if (conn_) h_->Return(std::move(conn_), generation_);
    }
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }
    // Takes the connection out of the pool for good: it closes with its
    // new owner, which may outlive the database's handle.
    std::unique_ptr<Connection> Detach() { return std::move(conn_); }

   private:
    Handle* h_ = nullptr;
    std::unique_ptr<Connection> conn_;
    uint64_t generation_ = 0;
  };

  Handle(std::string path, std::unique_ptr<Connection> writer, std::optional<internal::FileId> file)
      : path_(std::move(path)), writer_(std::move(writer)), file_(file) {}

  // Runs fn(writer) while holding the writer mutex; returns what fn returns.
  // A writer that cannot be made again after its file was lost answers with
  // the error of that attempt, without running fn.
  template <typename F>
  auto Write(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    using R = decltype(fn(std::declval<Connection&>()));
    waiting_.fetch_add(1);
    base::MutexLock lock(write_mu_);
    waiting_.fetch_sub(1);
    if (base::Error err = ReopenIfLost()) {
      if constexpr (std::is_same_v<R, base::Error>) {
        return err;
      } else {
        return R{{}, err};
      }
    }
    return fn(*writer_);
  }

  // After a batch of a long job: waits, a short while at most, until the
  // writes that queued behind it have taken the writer. The mutex is not
  // fair, so without this the job would take it again at once, batch after
  // batch.
  void LetWaitersIn();

  // Tells the lock check that the caller runs inside Write's `fn`, where
  // the writer mutex is held.
  void AssertWriting() const FFV_ASSERT_CAPABILITY(write_mu_) { write_mu_.AssertHeld(); }

  // Whether `path_` still names the writer's file.
  bool Lost() const FFV_REQUIRES(write_mu_);

  base::Result<Reader> Read() FFV_EXCLUDES(pool_mu_);

 private:
  void Return(std::unique_ptr<Connection> conn, uint64_t generation) FFV_EXCLUDES(pool_mu_);

  // Makes the database again when its file is gone; an error when it
  // cannot (tried again at the next write).
  base::Error ReopenIfLost() FFV_REQUIRES(write_mu_) FFV_EXCLUDES(pool_mu_);

  // Constant after construction
  const std::string path_;
  // Writers waiting for write_mu_ (read without it)
  std::atomic<int> waiting_{0};
  // The writer connection and the file it opened; no writer after a lost
  // file that could not be made again. A writer that reopens the file
  // empties the pool under both.
  mutable base::Mutex write_mu_ FFV_ACQUIRED_BEFORE(pool_mu_);
  std::unique_ptr<Connection> writer_ FFV_GUARDED_BY(write_mu_);
  std::optional<internal::FileId> file_ FFV_GUARDED_BY(write_mu_);
  // Idle read connections of the current file
  base::Mutex pool_mu_;
  uint64_t generation_ FFV_GUARDED_BY(pool_mu_) = 0;  // counts the files opened again
  std::vector<std::unique_ptr<Connection>> idle_ FFV_GUARDED_BY(pool_mu_);
};

}  // namespace database
