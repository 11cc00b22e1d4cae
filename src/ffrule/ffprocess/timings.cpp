/*
 * Holds one process-wide set of timings behind a mutex and passes it in and out by copy.
 */
#include "ffrule/ffprocess/timings.h"

#include <mutex>

namespace ffrule::ffprocess {

namespace {
std::mutex mu;
Timings current;  // guarded by mu
}  // namespace

Timings GetTimings() {
  std::lock_guard lock(mu);
  return current;
}

void SetTimings(const Timings& t) {
  std::lock_guard lock(mu);
  current = t;
}

}  // namespace ffrule::ffprocess
