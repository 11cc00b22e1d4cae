#include "base/context.h"

#include <vector>

namespace base {

void Context::Cancel() {
  std::map<uint64_t, std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    run.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : run) fn();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return done_; });
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace base
