#include "base/ticker.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

namespace base {

namespace {

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  Ticker(boost::asio::io_context& io, std::function<std::chrono::milliseconds()> period,
         std::function<void()> tick)
      : timer_(io), period_(std::move(period)), tick_(std::move(tick)) {}

  void Arm() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    timer_.expires_after(period_());
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: the ticker ends
      self->tick_();
      self->Arm();
    });
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timer_.cancel();
  }

 private:
  std::mutex mu_;  // guards timer_ and stopped_ between the loop and Stop
  boost::asio::steady_timer timer_;
  bool stopped_ = false;
  const std::function<std::chrono::milliseconds()> period_;
  const std::function<void()> tick_;
};

}  // namespace

void StartTicker(boost::asio::io_context& io, std::function<std::chrono::milliseconds()> period,
                 std::function<void()> tick, const std::shared_ptr<Context>& ctx) {
  auto t = std::make_shared<Ticker>(io, std::move(period), std::move(tick));
  t->Arm();
  ctx->OnCancel([t] { t->Stop(); });
}

}  // namespace base
