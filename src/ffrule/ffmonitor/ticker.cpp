#include "ffrule/ffmonitor/ticker.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

namespace ffrule::ffmonitor {

namespace asio = boost::asio;

struct Ticker::Impl {
  explicit Impl(asio::io_context& io) : timer(io) {}
  std::chrono::nanoseconds period{0};
  // Guards everything below; the timer is used only under it.
  std::mutex mu;
  asio::steady_timer timer;
  SteadyTime next;
  bool stopped = false;
  OnTick on_tick;  // called outside mu; released when the ticker ends
};

Ticker::Ticker(asio::io_context& loop) : impl_(std::make_unique<Impl>(loop)) {}
Ticker::~Ticker() = default;

std::shared_ptr<Ticker> Ticker::Start(asio::io_context& loop, std::chrono::nanoseconds period,
                                      OnTick on_tick) {
  std::shared_ptr<Ticker> t(new Ticker(loop));
  t->impl_->period = period;
  t->impl_->on_tick = std::move(on_tick);
  std::lock_guard lock(t->impl_->mu);
  t->impl_->next = std::chrono::steady_clock::now();
  t->Arm();
  return t;
}

void Ticker::Arm() {
  auto& d = *impl_;
  // Tick k is due k periods after the start and carries that time, so the
  // time a monitor counts does not drift with late handlers.
  d.next += std::chrono::duration_cast<SteadyTime::duration>(d.period);
  d.timer.expires_at(d.next);
  d.timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    auto& d = *self->impl_;
    OnTick fn;
    SteadyTime t;
    {
      std::lock_guard lock(d.mu);
      if (ec || d.stopped) {
        d.stopped = true;
        fn = std::move(d.on_tick);  // fn outlives the lock: released outside it
        d.on_tick = nullptr;
        return;
      }
      fn = d.on_tick;
      t = d.next;
    }
    bool more = fn(t);
    OnTick drop;  // declared before the lock: released after it
    std::lock_guard lock(d.mu);
    if (!more) d.stopped = true;
    if (d.stopped) {
      drop = std::move(d.on_tick);
      d.on_tick = nullptr;
      return;
    }
    self->Arm();
  });
}

void Ticker::Stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  impl_->timer.cancel();
}

bool Ticker::Stopped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stopped;
}

}  // namespace ffrule::ffmonitor
