#include "base/context.h"

#include <vector>

#include "base/clock.h"

namespace base {

void Context::Cancel() {
  std::map<uint64_t, std::function<void()>> run;
  {
    MutexLock lock(mu_);
    if (done_) return;
    done_ = true;
    run.swap(callbacks_);
  }
  cv_.SignalAll();
  for (auto& [id, fn] : run) fn();
}

bool Context::Done() const {
  MutexLock lock(mu_);
  return done_;
}

// The service's tasks wait in real time: the condition waits on the steady
// clock, so the deadline is read from the system's.
bool Context::WaitFor(std::chrono::nanoseconds d) const {
  const auto until =
      Clock::System()->Now() + std::chrono::duration_cast<Clock::TimePoint::duration>(d);
  MutexLock lock(mu_);
  while (!done_ && cv_.WaitUntil(mu_, until)) {
  }
  return done_;
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (!done_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::Remove(uint64_t id) {
  MutexLock lock(mu_);
  callbacks_.erase(id);
}

}  // namespace base
