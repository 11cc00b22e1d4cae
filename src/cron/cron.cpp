#include "cron/cron.h"

#include <time.h>

#include "base/ticker.h"
#include "config/config.h"
#include "database/database.h"

namespace cron {

void StartJobs(boost::asio::io_context& ioc, const std::shared_ptr<base::Context>& ctx,
               config::ConfigStore& store, database::Database& db,
               std::chrono::milliseconds period) {
  base::StartTicker(
      ioc, [period] { return period; }, [&store, &db] { logJobs(store, db, base::Time::Now()); },
      ctx);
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
  // line; only a positive count of days deletes anything.
  if (days <= 0) return;
  (void)db.ClearLogByTime(CutOff(now, days));
}

}  // namespace cron
