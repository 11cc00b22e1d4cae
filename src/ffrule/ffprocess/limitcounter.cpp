/*
 * Keeps a stream's recent restart times and tells whether a limit has been reached: adding and
 * asking both trim the list against the caller's `now` before it is counted.
 */
#include "ffrule/ffprocess/limitcounter.h"

#include <algorithm>

#include "base/log.h"

namespace ffrule::ffprocess {

void LimitCounter::cleanup(base::SysTime now) {
  auto cutoff = now - std::chrono::duration_cast<base::SysTime::duration>(window_);
  auto first_kept =
      std::find_if(restarts_.begin(), restarts_.end(), [&](auto t) { return t >= cutoff; });
  // An entry exactly window_ old is kept. Only the leading old entries go, which relies on times
  // being added in rising order.
  restarts_.erase(restarts_.begin(), first_kept);
}

void LimitCounter::AddRestart(base::SysTime now) {
  restarts_.push_back(now);
  cleanup(now);
  base::log::Info("Restart added", {{"time", base::Time::Local(now)}, {"count", restarts_.size()}});
}

bool LimitCounter::IsLimitEnded(int limit, base::SysTime now) {
  if (limit < 1) return false;
  cleanup(now);
  return restarts_.size() >= static_cast<size_t>(limit);
}

void LimitCounter::Clear() { restarts_.clear(); }

size_t LimitCounter::Size() const { return restarts_.size(); }

}  // namespace ffrule::ffprocess
