// A clock driven by hand, for the tests of whatever takes the service's
// clock: timers, pauses, retries and ages are checked with the service's own
// timings without waiting them out.
#pragma once
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "ffrule/runtime/runtime.h"

namespace testutil {

// Time stands still until Advance moves it; timers report on their loops as
// it passes them, in the order of their times. Advance is called off the
// loops; everything else from anywhere.
class DrivenClock final : public base::Clock {
 public:
  // The wall time starts at the real present, or at `wall_start`.
  DrivenClock() = default;
  explicit DrivenClock(base::SysTime wall_start) { st_->wall_start = wall_start; }

  TimePoint Now() const override {
    std::lock_guard lock(st_->mu);
    return st_->now;
  }
  base::SysTime Wall() const override {
    std::lock_guard lock(st_->mu);
    return st_->wall_start + (st_->now - kStart);
  }
  std::unique_ptr<Timer> At(boost::asio::io_context& loop, TimePoint at, Report report) override {
    std::unique_lock lock(st_->mu);
    uint64_t id = ++st_->next_id;
    if (at <= st_->now) {
      // Already due: it reports at once, as a loop's timer would.
      lock.unlock();
      boost::asio::post(loop, [r = std::move(report)] { r(true); });
    } else {
      st_->armed.push_back({id, &loop, at, std::move(report)});
    }
    return std::make_unique<Handle>(st_, id);
  }
  std::unique_ptr<Timer> After(boost::asio::io_context& loop, std::chrono::nanoseconds d,
                               Report report) override {
    return At(loop, Now() + d, std::move(report));
  }

  // Waits until `ready` holds or Advance has moved time to `at`. The mutex
  // and the condition must outlive any Advance called beside the wait.
  bool WaitUntil(base::Mutex& mu, base::CondVar& cv, TimePoint at,
                 const std::function<bool()>& ready) const override FFV_REQUIRES(mu) {
    Sleeper me{[&mu, &cv] {
      base::MutexLock l(mu);
      cv.SignalAll();
    }};
    {
      std::lock_guard st_lock(st_->mu);
      st_->sleepers.push_back(&me);
    }
    bool done;
    // Advance takes the waiter's mutex before it wakes it, so a move of
    // time between the check and the wait is never missed.
    while (!(done = ready()) && Now() < at) cv.Wait(mu);
    std::lock_guard st_lock(st_->mu);
    std::erase(st_->sleepers, &me);
    return done;
  }

  // Moves time on by `d`. Each timer passed on the way reports on its loop,
  // and Advance waits until it has before it looks for the next, so a timer
  // armed by a report is passed too when it falls within `d`. Threads in
  // WaitUntil are woken to look at the new time.
  void Advance(std::chrono::nanoseconds d) {
    TimePoint target = Now() + d;
    for (;;) {
      std::unique_lock lock(st_->mu);
      auto next = std::min_element(st_->armed.begin(), st_->armed.end(),
                                   [](const Armed& a, const Armed& b) {
                                     return a.at < b.at || (a.at == b.at && a.id < b.id);
                                   });
      if (next == st_->armed.end() || next->at > target) {
        st_->now = std::max(st_->now, target);
        WakeSleepers(lock);
        return;
      }
      st_->now = std::max(st_->now, next->at);
      Armed due = std::move(*next);
      st_->armed.erase(next);
      lock.unlock();
      ffrule::runtime::Runtime::PostAndWait(*due.loop, [r = std::move(due.report)] { r(true); });
    }
  }
  // Threads in WaitUntil now: a test waits for them to be there before it
  // moves time, so that their deadlines are measured from before the move.
  size_t Waiting() const {
    std::lock_guard lock(st_->mu);
    return st_->sleepers.size();
  }
  // Timers armed and not yet passed or cancelled.
  size_t ArmedCount() const {
    std::lock_guard lock(st_->mu);
    return st_->armed.size();
  }
  // How far off the earliest armed timer is; none when none is armed.
  std::optional<std::chrono::nanoseconds> NextIn() const {
    std::lock_guard lock(st_->mu);
    std::optional<std::chrono::nanoseconds> best;
    for (const auto& a : st_->armed) {
      auto in = a.at - st_->now;
      if (!best || in < *best) best = in;
    }
    return best;
  }

 private:
  static constexpr TimePoint kStart{std::chrono::hours(1)};
  // A thread in WaitUntil: `wake` takes its mutex and wakes it.
  struct Sleeper {
    std::function<void()> wake;
  };
  // Wakes every sleeper; st_->mu held by `lock` and released inside (a
  // sleeper holds its own mutex when it takes st_->mu).
  void WakeSleepers(std::unique_lock<std::mutex>& lock) const {
    std::vector<Sleeper> wake;
    for (const Sleeper* s : st_->sleepers) wake.push_back(*s);
    lock.unlock();
    for (const Sleeper& s : wake) s.wake();
  }
  struct Armed {
    uint64_t id;
    boost::asio::io_context* loop;
    TimePoint at;
    Report report;
  };
  struct State {
    mutable std::mutex mu;
    TimePoint now = kStart;
    base::SysTime wall_start = std::chrono::time_point_cast<base::Nanos>(base::SysClock::now());
    uint64_t next_id = 0;
    std::vector<Armed> armed;
    std::vector<const Sleeper*> sleepers;
  };
  class Handle final : public Timer {
   public:
    Handle(std::shared_ptr<State> st, uint64_t id) : st_(std::move(st)), id_(id) {}
    ~Handle() override { Cancel(); }
    void Cancel() override {
      std::unique_lock lock(st_->mu);
      auto it = std::find_if(st_->armed.begin(), st_->armed.end(),
                             [&](const Armed& a) { return a.id == id_; });
      if (it == st_->armed.end()) return;  // passed already: its report is on its way
      Armed gone = std::move(*it);
      st_->armed.erase(it);
      lock.unlock();
      boost::asio::post(*gone.loop, [r = std::move(gone.report)] { r(false); });
    }

   private:
    std::shared_ptr<State> st_;
    uint64_t id_;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace testutil
