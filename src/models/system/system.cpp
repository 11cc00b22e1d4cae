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
std::atomic<int64_t> alive_period_ms{5000};

// One heartbeat: the statement on the blocking pool, a warning when it has
// not answered within its deadline (its late answer is dropped).
void Beat(boost::asio::io_context& io, boost::asio::thread_pool& blocking) {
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
  boost::asio::post(blocking, [st] {
    base::Error err = database::SetAllive();
    if (st->done.exchange(true)) return;
    if (err) base::log::Error("Error setting allive", {{"error", err}});
    boost::asio::post(st->deadline.get_executor(), [st] { st->deadline.cancel(); });
  });
}

}  // namespace

void SetAlivePeriod(std::chrono::milliseconds period) { alive_period_ms = period.count(); }

void SetAlliveWhileRunning(boost::asio::io_context& io, boost::asio::thread_pool& blocking,
                           const std::shared_ptr<base::Context>& ctx) {
  if (auto err = database::AddServerStateLog(base::Time::Now())) {
    base::log::Error("Error adding server state log", {{"error", err}});
  }
  base::StartTicker(
      io, [] { return std::chrono::milliseconds(alive_period_ms.load()); },
      [&io, &blocking] { Beat(io, blocking); }, ctx);
}

}  // namespace models::system
