#include "models/system/system.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>

#include "base/log.h"
#include "base/ticker.h"
#include "database/database.h"
#include "morvo_claster/morvo_servers/morvo_servers.h"
#include "socket_mgmt/socket_mgmt.h"

namespace models::system {

namespace {

constexpr std::chrono::seconds kAliveDeadline{10};

// This run's row in the up/down log. Until it is in, every heartbeat tries
// to insert it instead of moving a downtime, so the previous run's row,
// which tells when that run was last alive, is never touched.
struct Run {
  explicit Run(base::Time s) : start(std::move(s)) {}
  const base::Time start;
  std::mutex mu;
  bool inserted = false;  // guarded by mu
  // Set while a heartbeat's statement is under way: the next tick skips
  // instead of queueing another behind it.
  std::atomic<bool> beating{false};
};

// Inserts the run's row unless it is in; false when it already was.
bool InsertRow(database::Database& db, Run& run, base::Error& err) {
  std::lock_guard lock(run.mu);
  if (run.inserted) return false;
  err = db.AddServerStateLog(run.start);
  run.inserted = !err;
  return true;
}

// One heartbeat: the statement on the blocking pool, a warning when it has
// not answered within its deadline (its late answer is dropped).
void Beat(database::Database& db, boost::asio::io_context& io, boost::asio::thread_pool& blocking,
          const std::shared_ptr<Run>& run) {
  if (run->beating.exchange(true)) {
    // The previous one still waits for the database.
    base::log::Warn("SetAllive timed out, will retry on next tick");
    return;
  }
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
  boost::asio::post(blocking, [st, &db, run] {
    base::Error err;
    bool inserting = InsertRow(db, *run, err);
    if (!inserting) err = db.SetAllive();
    run->beating = false;
    if (st->done.exchange(true)) return;
    if (err) {
      base::log::Error(inserting ? "Error adding server state log" : "Error setting allive",
                       {{"error", err}});
    }
    boost::asio::post(st->deadline.get_executor(), [st] { st->deadline.cancel(); });
  });
}

}  // namespace

void SetAlliveWhileRunning(database::Database& db, boost::asio::io_context& io,
                           boost::asio::thread_pool& blocking,
                           const std::shared_ptr<base::Context>& ctx,
                           std::chrono::milliseconds period) {
  auto run = std::make_shared<Run>(base::Time::Now());
  base::Error err;
  InsertRow(db, *run, err);
  if (err) base::log::Error("Error adding server state log", {{"error", err}});
  base::StartTicker(
      io, [period] { return period; }, [&db, &io, &blocking, run] { Beat(db, io, blocking, run); },
      ctx);
}

}  // namespace models::system

namespace models::system {

namespace {

namespace morvo_servers = morvo_claster::morvo_servers;
using Clock = std::chrono::steady_clock;

// One state task: the first CPU reading on the pool, the second one second
// later, then the rest of the readings and the push.
void StateTask(socket_mgmt::PushQueue& push, boost::asio::io_context& io,
               boost::asio::thread_pool& blocking, const std::shared_ptr<base::Context>& ctx) {
  const auto tick = Clock::now();
  auto fail = [](const base::Error& err) {
    base::log::Error("Error collecting system metrics", {{"error", err}});
  };
  boost::asio::post(blocking, [&push, &io, &blocking, ctx, tick, fail] {
    auto [before, err] = morvo_servers::ReadCpuTimes();
    if (err) return fail(err);
    auto timer = std::make_shared<boost::asio::steady_timer>(io, std::chrono::seconds(1));
    timer->async_wait(
        [&push, &blocking, ctx, tick, fail, before, timer](const boost::system::error_code& ec) {
          if (ec) return;
          boost::asio::post(blocking, [&push, ctx, tick, fail, before] {
            auto [after, cerr] = morvo_servers::ReadCpuTimes();
            if (cerr) return fail(cerr);
            auto [metrics, merr] = morvo_servers::CollectSystemMetrics(before, after);
            if (merr) return fail(merr);
            if (ctx->Done() || Clock::now() - tick > kStateDeadline) {
              base::log::Warn("system state send skipped: metrics collection exceeded deadline");
              return;
            }
            morvo_servers::SocketState state{
                morvo_servers::StatusOnline,
                std::make_shared<const morvo_servers::SystemMetrics>(metrics)};
            socket_mgmt::SocketData d;
            d.SocketState = base::ToJson(state);
            (void)d.SendToSocket(push);  // never fails: our encoder has no error
          });
        });
  });
}

}  // namespace

void SendState(socket_mgmt::PushQueue& push, boost::asio::io_context& io,
               boost::asio::thread_pool& blocking, const std::shared_ptr<base::Context>& ctx,
               std::chrono::milliseconds period) {
  base::StartTicker(
      io, [period] { return period; },
      [&push, &io, &blocking, ctx] { StateTask(push, io, blocking, ctx); }, ctx);
}

}  // namespace models::system
