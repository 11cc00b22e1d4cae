// This instance's life as others see it: the 2-s state push of its host
// metrics (which a parent following this instance takes as "Online"), the
// alive heartbeat (at start a new row of the up/down log for this run, then
// every 5 s its `downtime` moved to now, so that after a crash the next
// start knows when this run was last alive). The tasks run on an event loop
// with their readings and statements on the blocking pool; they end with
// the shared context. Safe from any thread.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace database {
class Database;
}

namespace socket_mgmt {
class PushQueue;
}

namespace models::system {

// How often this instance pushes its state, and how late a state may be.
inline constexpr std::chrono::milliseconds kStatePeriod{2000};
inline constexpr std::chrono::milliseconds kStateDeadline{5000};

// SendState: every `period` while `push` has subscribers, one state task
// samples this host (the one-second CPU sample waits on `io`, the readings
// run on `blocking`) and pushes a SocketData whose socket_state has status
// 1 and the metrics. A failed collection logs ERROR "Error collecting
// system metrics"; metrics that come later than kStateDeadline after their
// tick (or after `ctx` ended) are not pushed (WARN "system state send
// skipped: metrics collection exceeded deadline"). Its waits are counted on
// `clock`. `push` must outlive the pool's tasks.
void SendState(socket_mgmt::PushQueue& push, boost::asio::io_context& io,
               boost::asio::thread_pool& blocking, const std::shared_ptr<base::Context>& ctx,
               std::chrono::milliseconds period = kStatePeriod,
               std::shared_ptr<base::Clock> clock = base::Clock::System());

// How often the newest row's downtime moves to now.
inline constexpr std::chrono::milliseconds kAlivePeriod{5000};

// Inserts this run's row into `db`'s up/down log and starts the heartbeat
// on `io` every `period`, each statement on `blocking`. A heartbeat whose
// statement has not answered within 10 s logs WARN "SetAllive timed out,
// will retry on next tick", and so does a tick that comes while the
// previous statement is still under way: it is skipped, so heartbeats never
// pile up on the pool. `db` must outlive the pool's tasks.
void SetAlliveWhileRunning(database::Database& db, boost::asio::io_context& io,
                           boost::asio::thread_pool& blocking,
                           const std::shared_ptr<base::Context>& ctx,
                           std::chrono::milliseconds period = kAlivePeriod,
                           std::shared_ptr<base::Clock> clock = base::Clock::System());

}  // namespace models::system
