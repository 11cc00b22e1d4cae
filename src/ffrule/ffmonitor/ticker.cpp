#include "ffrule/ffmonitor/ticker.h"

#include <boost/asio/io_context.hpp>
#include <mutex>

namespace ffrule::ffmonitor {

namespace asio = boost::asio;

struct Ticker::Impl {
  Impl(asio::io_context& io, std::shared_ptr<base::Clock> c) : loop(io), clock(std::move(c)) {}
  asio::io_context& loop;
  const std::shared_ptr<base::Clock> clock;
  std::chrono::nanoseconds period{0};
  // Guards everything below; the timer is used only under it.
  std::mutex mu;
  std::unique_ptr<base::Clock::Timer> timer;
  SteadyTime next;
  bool stopped = false;
  OnTick on_tick;  // called outside mu; released when the ticker ends
};

Ticker::Ticker(asio::io_context& loop, std::shared_ptr<base::Clock> clock)
    : impl_(std::make_unique<Impl>(loop, std::move(clock))) {}
Ticker::~Ticker() = default;

std::shared_ptr<Ticker> Ticker::Start(asio::io_context& loop, std::chrono::nanoseconds period,
                                      OnTick on_tick, std::shared_ptr<base::Clock> clock) {
  std::shared_ptr<Ticker> t(new Ticker(loop, std::move(clock)));
  t->impl_->period = period;
  t->impl_->on_tick = std::move(on_tick);
  std::lock_guard lock(t->impl_->mu);
  t->impl_->next = t->impl_->clock->Now();
  t->Arm();
  return t;
}

void Ticker::Arm() {
  auto& d = *impl_;
  // Tick k is due k periods after the start and carries that time, so the
  // time a monitor counts does not drift with late handlers.
  d.next += std::chrono::duration_cast<SteadyTime::duration>(d.period);
  d.timer = d.clock->At(d.loop, d.next, [self = shared_from_this()](bool due) {
    auto& d = *self->impl_;
    OnTick fn;
    SteadyTime t;
    {
      std::lock_guard lock(d.mu);
      if (!due || d.stopped) {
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
  if (impl_->timer) impl_->timer->Cancel();
}

bool Ticker::Stopped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stopped;
}

}  // namespace ffrule::ffmonitor
