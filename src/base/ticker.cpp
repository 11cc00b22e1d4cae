/*
 * Repeats a callback on a loop by arming one timer at a time: when it falls due, the tick runs and
 * only then is the next wait armed, so a slow tick delays the ones after it. The timer's callback
 * and the context's cancel hook each hold a reference to the shared ticker.
 */
#include "base/ticker.h"

#include <boost/asio/io_context.hpp>

#include "base/mutex.h"

namespace base {

namespace {

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  Ticker(boost::asio::io_context& io, std::function<std::chrono::milliseconds()> period,
         std::function<void()> tick, std::shared_ptr<Clock> clock)
      : io_(io), clock_(std::move(clock)), period_(std::move(period)), tick_(std::move(tick)) {}

  void Arm() FFV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (stopped_) return;
    timer_ = clock_->After(io_, period_(), [self = shared_from_this()](bool due) {
      if (!due) return;  // cancelled: the ticker ends
      self->tick_();
      self->Arm();
    });
  }

  void Stop() FFV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // Covers a stop that comes while a tick runs, when no wait is pending to cancel: the Arm after
    // that tick sees the flag and returns.
    stopped_ = true;
    if (timer_) timer_->Cancel();
  }

 private:
  boost::asio::io_context& io_;
  const std::shared_ptr<Clock> clock_;
  // Between the loop, which arms the timer, and Stop, called from any thread.
  Mutex mu_;
  std::unique_ptr<Clock::Timer> timer_ FFV_GUARDED_BY(mu_);
  bool stopped_ FFV_GUARDED_BY(mu_) = false;
  const std::function<std::chrono::milliseconds()> period_;
  const std::function<void()> tick_;
};

}  // namespace

void StartTicker(boost::asio::io_context& io, std::function<std::chrono::milliseconds()> period,
                 std::function<void()> tick, const std::shared_ptr<Context>& ctx,
                 std::shared_ptr<Clock> clock) {
  auto t = std::make_shared<Ticker>(io, std::move(period), std::move(tick), std::move(clock));
  t->Arm();
  ctx->OnCancel([t] { t->Stop(); });
}

}  // namespace base
