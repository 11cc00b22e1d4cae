// The restart history of a stream: the times of its restarts after an exit
// that still fall within the restart window. Not thread-safe: a stream's
// history belongs to the core on its loop.
#pragma once
#include <chrono>
#include <vector>

#include "base/time.h"

namespace ffrule::ffprocess {

class LimitCounter {
 public:
  explicit LimitCounter(std::chrono::nanoseconds window = std::chrono::minutes(75))
      : window_(window) {}

  // Appends `now`, drops entries older than the window and logs INFO
  // "Restart added".
  void AddRestart(base::SysTime now);
  // Whether at least `limit` restarts fall within the window; never for a
  // limit below 1.
  bool IsLimitEnded(int limit, base::SysTime now);
  void Clear();
  size_t Size() const;

 private:
  void cleanup(base::SysTime now);

  const std::chrono::nanoseconds window_;
  std::vector<base::SysTime> restarts_;  // oldest first
};

}  // namespace ffrule::ffprocess
