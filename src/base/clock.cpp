/*
 * Implements the clock on the system's steady and wall clocks, with one Asio timer behind each
 * armed Timer. At and After differ in how they set the expiry; both then start the wait and hand
 * the timer to the caller, whose ownership keeps it armed.
 */
#include "base/clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace base {

namespace {

namespace asio = boost::asio;

class LoopTimer final : public Clock::Timer {
 public:
  explicit LoopTimer(asio::io_context& loop) : timer_(loop) {}
  // The timer's destructor cancels a wait still pending, which reports false.
  void Wait(Clock::Report report) {
    timer_.async_wait(
        [report = std::move(report)](const boost::system::error_code& ec) { report(!ec); });
  }
  asio::steady_timer& Get() { return timer_; }
  void Cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  SysTime Wall() const override { return std::chrono::time_point_cast<Nanos>(SysClock::now()); }
  std::unique_ptr<Timer> At(asio::io_context& loop, TimePoint at, Report report) override {
    auto t = std::make_unique<LoopTimer>(loop);
    // The expiry goes before the wait, since setting it cancels waits already pending.
    t->Get().expires_at(at);
    t->Wait(std::move(report));
    return t;
  }
  std::unique_ptr<Timer> After(asio::io_context& loop, std::chrono::nanoseconds d,
                               Report report) override {
    auto t = std::make_unique<LoopTimer>(loop);
    t->Get().expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(d));
    t->Wait(std::move(report));
    return t;
  }
  bool WaitUntil(Mutex& mu, CondVar& cv, TimePoint at,
                 const std::function<bool()>& ready) const override FFV_REQUIRES(mu) {
    // A wake-up alone proves nothing, so ready is asked again after each one, and a last time when
    // the wait reports the deadline.
    while (!ready()) {
      if (!cv.WaitUntil(mu, at)) return ready();
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<Clock> Clock::System() {
  // Built on the first call, which the language makes thread-safe, then shared by later callers.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace base
