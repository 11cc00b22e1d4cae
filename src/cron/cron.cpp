#include "cron/cron.h"

#include <time.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "base/ticker.h"
#include "config/config.h"
#include "database/database.h"

namespace cron {

void StartJobs(boost::asio::io_context& ioc, boost::asio::thread_pool& blocking,
               const std::shared_ptr<base::Context>& ctx, config::ConfigStore& store,
               database::Database& db, std::chrono::milliseconds period,
               std::shared_ptr<base::Clock> clock) {
  // Set from the tick that posts a run until the run has finished; a run
  // that waits on a busy database or a held configuration then takes one
  // pool thread, not one per missed period.
  auto running = std::make_shared<std::atomic<bool>>(false);
  base::StartTicker(
      ioc, [period] { return period; },
      [&blocking, &store, &db, running, clock] {
        if (running->exchange(true)) return;
        boost::asio::post(blocking, [&store, &db, running, clock] {
          logJobs(store, db, base::Time::Now(*clock));
          running->store(false);
        });
      },
      ctx, clock);
}

base::Time CutOff(const base::Time& now, int64_t days) {
  time_t secs = static_cast<time_t>(now.UnixSeconds());
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_mday -= static_cast<int>(days);
  tm.tm_isdst = -1;  // same wall-clock time, whatever the offset that day
  time_t back = mktime(&tm);
  auto frac = now.Utc() - std::chrono::floor<std::chrono::seconds>(now.Utc());
  return base::Time::Local(base::SysTime(std::chrono::seconds(back)) + frac);
}

void logJobs(config::ConfigStore& store, database::Database& db, const base::Time& now) {
  int64_t days = store.Lock()->log_clear_time;
  // A negative count would put the cut-off in the future and delete every
  // line; only a positive count of days deletes anything. A huge one would
  // wrap in the calendar arithmetic (4294967297 days came out as one day).
  if (days <= 0 || days > kMaxRetentionDays) return;
  (void)db.ClearLogByTime(CutOff(now, days));  // the next hourly run tries again
}

}  // namespace cron
