#include "ffrule/ffmonitor/ticker.h"

#include <boost/asio/io_context.hpp>

#include "ffrule/runtime/runtime.h"

namespace ffrule::ffmonitor {

namespace asio = boost::asio;

// Loop state, every member: the ticker is started, stopped and fired on its
// loop only.
struct Ticker::Impl {
  Impl(asio::io_context& io, std::shared_ptr<base::Clock> c) : loop(io), clock(std::move(c)) {}
  asio::io_context& loop;
  const std::shared_ptr<base::Clock> clock;
  std::chrono::nanoseconds period{0};
  std::unique_ptr<base::Clock::Timer> timer;
  SteadyTime next;
  bool stopped = false;
  OnTick on_tick;  // released when the ticker ends
};

Ticker::Ticker(asio::io_context& loop, std::shared_ptr<base::Clock> clock)
    : impl_(std::make_unique<Impl>(loop, std::move(clock))) {}
Ticker::~Ticker() = default;

std::shared_ptr<Ticker> Ticker::Start(asio::io_context& loop, std::chrono::nanoseconds period,
                                      OnTick on_tick, std::shared_ptr<base::Clock> clock) {
  FFV_LOOP_ONLY(loop);
  std::shared_ptr<Ticker> t(new Ticker(loop, std::move(clock)));
  t->impl_->period = period;
  t->impl_->on_tick = std::move(on_tick);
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
    FFV_LOOP_ONLY(d.loop);
    // The handler may stop the ticker (which releases nothing): it is
    // released here once the ticker has ended.
    if (due && !d.stopped && !d.on_tick(d.next)) d.stopped = true;
    if (!due) d.stopped = true;
    if (d.stopped) {
      d.on_tick = nullptr;
      return;
    }
    self->Arm();
  });
}

void Ticker::Stop() {
  FFV_LOOP_ONLY(impl_->loop);
  impl_->stopped = true;
  if (impl_->timer) impl_->timer->Cancel();
}

bool Ticker::Stopped() const {
  FFV_LOOP_ONLY(impl_->loop);
  return impl_->stopped;
}

}  // namespace ffrule::ffmonitor
