// The service's shared cancellable context: every service-wide background
// task receives it and ends when it is cancelled. Safe from any thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace base {

class Context {
 public:
  static std::shared_ptr<Context> Make() { return std::make_shared<Context>(); }

  // Marks the context done, wakes every waiter and runs the registered
  // callbacks once (outside the lock). Later calls do nothing.
  void Cancel();
  bool Done() const;
  // Waits until the context is cancelled or `d` passes; true when cancelled.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Runs `fn` when the context is cancelled (at once when it already is);
  // the id removes it again.
  uint64_t OnCancel(std::function<void()> fn);
  void Remove(uint64_t id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_.
  bool done_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

}  // namespace base
