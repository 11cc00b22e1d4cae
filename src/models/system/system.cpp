#include "models/system/system.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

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
  // Set while a heartbeat's statement is under way: the next tick skips
  // instead of queueing another behind it. Only the heartbeat that set it
  // touches `inserted`, and its clearing orders that before the next one.
  std::atomic<bool> beating{false};
  bool inserted = false;
};

// Inserts the run's row unless it is in; false when it already was. Only
// by the heartbeat that holds `beating`.
bool InsertRow(database::Database& db, Run& run, base::Error& err) {
  if (run.inserted) return false;
  err = db.AddServerStateLog(run.start);
  run.inserted = !err;
  return true;
}

// One heartbeat: the statement on the blocking pool, a warning when it has
// not answered within its deadline (its late answer is dropped).
void Beat(database::Database& db, boost::asio::io_context& io, boost::asio::thread_pool& blocking,
          base::Clock& clock, const std::shared_ptr<Run>& run) {
  if (run->beating.exchange(true)) {
    // The previous one still waits for the database.
    base::log::Warn("SetAllive timed out, will retry on next tick");
    return;
  }
  struct State {
    std::atomic<bool> done{false};
    std::unique_ptr<base::Clock::Timer> deadline;  // armed, cancelled and dropped on io
  };
  auto st = std::make_shared<State>();
  st->deadline = clock.After(io, kAliveDeadline, [st](bool due) {
    if (!due) return;
    if (!st->done.exchange(true)) base::log::Warn("SetAllive timed out, will retry on next tick");
  });
  boost::asio::post(blocking, [st, &io, &db, run] {
    base::Error err;
    bool inserting = InsertRow(db, *run, err);
    if (!inserting) err = db.SetAllive();
    run->beating = false;
    if (st->done.exchange(true)) return;
    if (err) {
      base::log::Error(inserting ? "Error adding server state log" : "Error setting allive",
                       {{"error", err}});
    }
    boost::asio::post(io, [st] { st->deadline->Cancel(); });
  });
}

}  // namespace

void SetAlliveWhileRunning(database::Database& db, boost::asio::io_context& io,
                           boost::asio::thread_pool& blocking,
                           const std::shared_ptr<base::Context>& ctx,
                           std::chrono::milliseconds period, std::shared_ptr<base::Clock> clock) {
  auto run = std::make_shared<Run>(base::Time::Now(*clock));
  base::Error err;
  InsertRow(db, *run, err);
  if (err) base::log::Error("Error adding server state log", {{"error", err}});
  base::StartTicker(
      io, [period] { return period; },
      [&db, &io, &blocking, clock, run] { Beat(db, io, blocking, *clock, run); }, ctx, clock);
}

}  // namespace models::system

namespace models::system {

namespace {

namespace morvo_servers = morvo_claster::morvo_servers;
// One state task: the first CPU reading on the pool, the second one second
// later, then the rest of the readings and the push.
void StateTask(socket_mgmt::PushQueue& push, boost::asio::io_context& io,
               boost::asio::thread_pool& blocking, const std::shared_ptr<base::Context>& ctx,
               const std::shared_ptr<base::Clock>& clock) {
  const auto tick = clock->Now();
  auto fail = [](const base::Error& err) {
    base::log::Error("Error collecting system metrics", {{"error", err}});
  };
  boost::asio::post(blocking, [&push, &io, &blocking, ctx, clock, tick, fail] {
    auto [before, err] = morvo_servers::ReadCpuTimes();
    if (err) return fail(err);
    // The second reading's wait is armed on the loop, where its timer ends.
    boost::asio::post(io, [&push, &io, &blocking, ctx, clock, tick, fail, before = before] {
      auto timer = std::make_shared<std::unique_ptr<base::Clock::Timer>>();
      *timer = clock->After(
          io, std::chrono::seconds(1),
          [&push, &blocking, ctx, clock, tick, fail, before, timer](bool due) {
            if (!due) return;
            boost::asio::post(blocking, [&push, ctx, clock, tick, fail, before] {
              auto [after, cerr] = morvo_servers::ReadCpuTimes();
              if (cerr) return fail(cerr);
              auto [metrics, merr] = morvo_servers::CollectSystemMetrics(before, after);
              if (merr) return fail(merr);
              if (ctx->Done() || clock->Now() - tick > kStateDeadline) {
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
  });
}

}  // namespace

void SendState(socket_mgmt::PushQueue& push, boost::asio::io_context& io,
               boost::asio::thread_pool& blocking, const std::shared_ptr<base::Context>& ctx,
               std::chrono::milliseconds period, std::shared_ptr<base::Clock> clock) {
  base::StartTicker(
      io, [period] { return period; },
      [&push, &io, &blocking, ctx, clock] {
        // The host is sampled for the pushes alone: with no one to push to,
        // not at all.
        if (push.Subscribers()->Size() == 0) return;
        StateTask(push, io, blocking, ctx, clock);
      },
      ctx, clock);
}

}  // namespace models::system
