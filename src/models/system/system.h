// The alive heartbeat: at start a new row of the up/down log for this run,
// then every 5 s its `downtime` moved to now, so that after a crash the next
// start knows when this run was last alive. Runs on the event loop with the
// statement on the blocking pool; ends with the shared context.
#pragma once
#include <chrono>
#include <memory>

#include "base/context.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace models::system {

// The heartbeat period; tests shorten it.
void SetAlivePeriod(std::chrono::milliseconds period);

void SetAlliveWhileRunning(boost::asio::io_context& io, boost::asio::thread_pool& blocking,
                           const std::shared_ptr<base::Context>& ctx);

}  // namespace models::system
