// A ticker on a loop: calls its handler once per period, counted on the
// clock it was started with, until it is stopped or the handler asks to end.
// Loop only: it is started, stopped and read on its loop (the stream's),
// each entry checked (FFV_LOOP_ONLY) in the debug builds. Stop never blocks
// and may be raised any number of times, from the handler too.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"

namespace boost::asio {
class io_context;
}

namespace ffrule::ffmonitor {

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  using SteadyTime = base::Clock::TimePoint;
  // Returns false to end the ticker.
  using OnTick = std::function<bool(SteadyTime t)>;

  // Starts ticking on `loop` at once: the first tick comes one period from
  // now. The handler is released once the ticker ends.
  static std::shared_ptr<Ticker> Start(boost::asio::io_context& loop,
                                       std::chrono::nanoseconds period, OnTick on_tick,
                                       std::shared_ptr<base::Clock> clock = base::Clock::System());
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Stop();
  bool Stopped() const;

 private:
  Ticker(boost::asio::io_context& loop, std::shared_ptr<base::Clock> clock);
  void Arm();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ffrule::ffmonitor
