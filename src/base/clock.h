// Time as the service sees it: the present, on the steady clock and on the
// wall clock, and one-shot timers on a loop. The service's clock is the
// system's, with the loops' own timers; a test drives one by hand, so the
// stop waits, the restart delays, the restart limit's pause and window and
// the action deadlines are checked without waiting them out.
// Now, Wall and WaitUntil are safe from any thread. A timer is armed, cancelled and
// dropped on the loop it was armed on, and reports there.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "base/time.h"

namespace boost::asio {
class io_context;
}

namespace base {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // One armed timer; dropping it cancels it.
  class Timer {
   public:
    virtual ~Timer() = default;
    // The timer reports false (later, never from within this call) unless
    // it has already reported.
    virtual void Cancel() = 0;
  };
  // Called once on the timer's loop: true when its time came, false when it
  // was cancelled or dropped first.
  using Report = std::function<void(bool due)>;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual SysTime Wall() const = 0;
  // A timer on `loop` that reports at `at` (at once when that has passed).
  virtual std::unique_ptr<Timer> At(boost::asio::io_context& loop, TimePoint at, Report report) = 0;
  // A timer on `loop` that reports `d` from now.
  virtual std::unique_ptr<Timer> After(boost::asio::io_context& loop, std::chrono::nanoseconds d,
                                       Report report) = 0;

  // For a thread of its own, holding `mu`: waits on `cv` until `ready`
  // holds or the clock reaches `at`; what `ready` says at the end. `ready`
  // runs with `mu` held (a lambda tells the check so with AssertHeld), and
  // whoever changes what it reads does it under `mu` and signals `cv`.
  virtual bool WaitUntil(Mutex& mu, CondVar& cv, TimePoint at,
                         const std::function<bool()>& ready) const FFV_REQUIRES(mu) = 0;

  // The service's: the steady and system clocks and the loops' timers.
  static std::shared_ptr<Clock> System();
};

}  // namespace base
