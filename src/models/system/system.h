// The alive heartbeat: at start a new row of the up/down log for this run,
// then every 5 s its `downtime` moved to now, so that after a crash the next
// start knows when this run was last alive. Runs on the event loop with the
// statement on the blocking pool; ends with the shared context. Safe from
// any thread.
#pragma once
#include <chrono>
#include <memory>

#include "base/context.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace database {
class Database;
}

namespace models::system {

// How often the newest row's downtime moves to now.
inline constexpr std::chrono::milliseconds kAlivePeriod{5000};

// Inserts this run's row into `db`'s up/down log and starts the heartbeat
// on `io` every `period`, each statement on `blocking`. `db` must outlive
// the pool's tasks.
void SetAlliveWhileRunning(database::Database& db, boost::asio::io_context& io,
                           boost::asio::thread_pool& blocking,
                           const std::shared_ptr<base::Context>& ctx,
                           std::chrono::milliseconds period = kAlivePeriod);

}  // namespace models::system
