// The service's shared cancellable context: every service-wide background
// task receives it and ends when it is cancelled. Safe from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/mutex.h"

namespace base {

class Context {
 public:
  static std::shared_ptr<Context> Make() { return std::make_shared<Context>(); }

  // Marks the context done, wakes every waiter and runs the registered
  // callbacks once (outside the lock). Later calls do nothing.
  void Cancel() FFV_EXCLUDES(mu_);
  bool Done() const FFV_EXCLUDES(mu_);
  // Waits until the context is cancelled or `d` passes; true when cancelled.
  bool WaitFor(std::chrono::nanoseconds d) const FFV_EXCLUDES(mu_);
  // Runs `fn` when the context is cancelled (at once when it already is);
  // the id removes it again.
  uint64_t OnCancel(std::function<void()> fn) FFV_EXCLUDES(mu_);
  void Remove(uint64_t id) FFV_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool done_ FFV_GUARDED_BY(mu_) = false;
  uint64_t next_id_ FFV_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> callbacks_ FFV_GUARDED_BY(mu_);
};

}  // namespace base
