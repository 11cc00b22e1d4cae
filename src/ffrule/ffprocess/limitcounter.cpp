#include "ffrule/ffprocess/limitcounter.h"

#include <algorithm>

#include "base/log.h"

namespace ffrule::ffprocess {

void LimitCounter::cleanup(base::SysTime now) {
  auto cutoff = now - std::chrono::duration_cast<base::SysTime::duration>(window_);
  auto first_kept =
      std::find_if(restarts_.begin(), restarts_.end(), [&](auto t) { return t >= cutoff; });
  restarts_.erase(restarts_.begin(), first_kept);
}

void LimitCounter::AddRestart(base::SysTime now) {
  size_t count;
  {
    std::lock_guard lock(mu_);
    restarts_.push_back(now);
    cleanup(now);
    count = restarts_.size();
  }
  base::log::Info("Restart added", {{"time", base::Time::Local(now)}, {"count", count}});
}

bool LimitCounter::IsLimitEnded(int limit, base::SysTime now) {
  if (limit < 1) return false;
  std::lock_guard lock(mu_);
  cleanup(now);
  return restarts_.size() >= static_cast<size_t>(limit);
}

void LimitCounter::Clear() {
  std::lock_guard lock(mu_);
  restarts_.clear();
}

size_t LimitCounter::Size() const {
  std::lock_guard lock(mu_);
  return restarts_.size();
}

}  // namespace ffrule::ffprocess
