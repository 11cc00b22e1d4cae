// A ticker on an io_context: runs `tick` every period (the first run one
// period after the start) until the shared context ends. Ticks missed while a
// tick runs are not made up. Safe from any thread; `tick` runs on the loop.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"

namespace boost::asio {
class io_context;
}

namespace base {

// `period` is read before each wait, so tests may change it; the periods
// are counted on `clock`.
void StartTicker(boost::asio::io_context& io, std::function<std::chrono::milliseconds()> period,
                 std::function<void()> tick, const std::shared_ptr<Context>& ctx,
                 std::shared_ptr<Clock> clock = Clock::System());

}  // namespace base
