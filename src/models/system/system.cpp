#include "models/system/system.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/log.h"
#include "base/ticker.h"
#include "database/database.h"

namespace models::system {

namespace {

constexpr std::chrono::seconds kAliveDeadline{10};

// One heartbeat: the statement on the blocking pool, a warning when it has
// not answered within its deadline (its late answer is dropped).
void Beat(database::Database& db, boost::asio::io_context& io, boost::asio::thread_pool& blocking) {
  struct State {
    std::atomic<bool> done{false};
    boost::asio::steady_timer deadline;
    explicit State(boost::asio::io_context& io) : deadline(io) {}
  };
  auto st = std::make_shared<State>(io);
  st->deadline.expires_after(kAliveDeadline);
  st->deadline.async_wait([st](const boost::system::error_code& ec) {
    if (ec) return;
    if (!st->done.exchange(true)) base::log::Warn("SetAllive timed out, will retry on next tick");
  });
  boost::asio::post(blocking, [st, &db] {
    base::Error err = db.SetAllive();
    if (st->done.exchange(true)) return;
    if (err) base::log::Error("Error setting allive", {{"error", err}});
    boost::asio::post(st->deadline.get_executor(), [st] { st->deadline.cancel(); });
  });
}

}  // namespace

void SetAlliveWhileRunning(database::Database& db, boost::asio::io_context& io,
                           boost::asio::thread_pool& blocking,
                           const std::shared_ptr<base::Context>& ctx,
                           std::chrono::milliseconds period) {
  if (auto err = db.AddServerStateLog(base::Time::Now())) {
    base::log::Error("Error adding server state log", {{"error", err}});
  }
  base::StartTicker(
      io, [period] { return period; }, [&db, &io, &blocking] { Beat(db, io, blocking); }, ctx);
}

}  // namespace models::system
