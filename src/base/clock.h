// Time as the service sees it: the present, on the steady clock and on the
// wall clock, and one-shot timers on a loop. The service's clock is the
// system's, with the loops' own timers; a test drives one by hand, so the
// stop waits, the restart delays, the restart limit's pause and window and
// the action deadlines are checked without waiting them out.
// Now, Wall and WaitUntil are safe from any thread. A timer is armed, cancelled and
// dropped on the loop it was armed on, and reports there.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/time.h"

namespace boost::asio {
class io_context;
}

namespace base {

class Mutex;
class CondVar;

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

  // For a thread of its own: waits on `cv` with `lock` held (as
  // condition_variable::wait_until does) until `ready` holds or the clock
  // reaches `at`; what `ready` says at the end. Whoever changes what
  // `ready` reads does it under `lock`'s mutex and notifies `cv`.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint at, const std::function<bool()>& ready) const = 0;
  // The same over an annotated mutex, which the caller holds (`ready` is
  // called with it held: it may say so with mu.AssertHeld()). Declared
  // without the lock annotation so that this header stays light; callers
  // hold `mu` through a base::MutexLock.
  virtual bool WaitUntil(Mutex& mu, CondVar& cv, TimePoint at,
                         const std::function<bool()>& ready) const = 0;

  // The service's: the steady and system clocks and the loops' timers.
  static std::shared_ptr<Clock> System();
};

}  // namespace base
