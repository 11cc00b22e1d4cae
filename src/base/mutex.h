// The mutexes of the service, annotated so that the clang check knows what
// each one guards (libstdc++'s own carry no annotations). They are thin: a
// base::Mutex is a std::mutex, a base::SharedMutex a std::shared_mutex.
// Safe from any thread, as the standard ones are.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace base {

class FFV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() FFV_ACQUIRE() { mu_.lock(); }
  void Unlock() FFV_RELEASE() { mu_.unlock(); }
  // Tells the check that the caller holds the mutex, where it cannot see it
  // (a condition wait's predicate).
  void AssertHeld() const FFV_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class FFV_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  void Lock() FFV_ACQUIRE() { mu_.lock(); }
  void Unlock() FFV_RELEASE() { mu_.unlock(); }
  void LockShared() FFV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() FFV_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class FFV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) FFV_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() FFV_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex until Release or the end of its scope, for a caller that
// must let go early (to call out, or to notify, without the lock).
class FFV_SCOPED_CAPABILITY ReleasableMutexLock {
 public:
  explicit ReleasableMutexLock(Mutex& mu) FFV_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~ReleasableMutexLock() FFV_RELEASE() {
    if (held_) mu_.Unlock();
  }
  void Release() FFV_RELEASE() {
    held_ = false;
    mu_.Unlock();
  }
  ReleasableMutexLock(const ReleasableMutexLock&) = delete;
  ReleasableMutexLock& operator=(const ReleasableMutexLock&) = delete;

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex alone for its scope.
class FFV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) FFV_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() FFV_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared with other readers for its scope.
class FFV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) FFV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() FFV_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a base::Mutex that the caller holds (through a
// MutexLock) across every wait. Waits take no predicate: the check cannot see
// the lock inside a lambda, so a caller loops on its own condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Waits until notified (or spuriously); `mu` is held again on return.
  void Wait(Mutex& mu) FFV_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // As Wait, giving up at `deadline`; false when the time came first.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      FFV_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace base
