// A shared pointer that writers replace whole while readers on any thread
// take copies of it, each copy keeping its record alive (AtomicShared).
// Safe from any thread. A copy is taken under a one-word spin flag held for
// one reference count's increment only, so a reader never sleeps and never
// waits on a writer's work: a writer builds its record before it stores it,
// and the record it replaces is released after the flag is.
// std::atomic<std::shared_ptr> works the same way, but libstdc++ 12 drops
// its flag after a read without ordering that read before the next writer's
// store, a data race by the memory model that ThreadSanitizer reports.
#pragma once
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace base {

template <typename T>
class AtomicShared {
 public:
  AtomicShared() = default;
  explicit AtomicShared(std::shared_ptr<T> p) : ptr_(std::move(p)) {}
  AtomicShared(const AtomicShared&) = delete;
  AtomicShared& operator=(const AtomicShared&) = delete;

  std::shared_ptr<T> Load() const {
    Hold();
    std::shared_ptr<T> p = ptr_;
    Release();
    return p;
  }
  void Store(std::shared_ptr<T> p) {
    Hold();
    ptr_.swap(p);
    Release();
  }
  // Stores what `next` makes of the current record, made again when another
  // writer stored in between: writers never undo each other.
  template <typename Next>
  void Update(Next&& next) {
    while (true) {
      std::shared_ptr<T> was = Load();
      std::shared_ptr<T> made = next(was);
      Hold();
      bool same = ptr_ == was;
      if (same) ptr_.swap(made);
      Release();
      if (same) return;
    }
  }

 private:
  void Hold() const {
    while (busy_.exchange(true, std::memory_order_acquire)) {
      while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void Release() const { busy_.store(false, std::memory_order_release); }

  mutable std::atomic<bool> busy_{false};
  std::shared_ptr<T> ptr_;  // read and written with busy_ held
};

}  // namespace base
