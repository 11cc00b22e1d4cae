// The hourly log-retention job: once an hour it deletes the stored output
// lines older than the configured number of days (`log_clear_time`; 0 or
// below keeps everything). Stream events and reports are never deleted here.
// StartJobs is safe from any thread. The timer runs on an event loop and each
// run's statement on the blocking pool, so a long DELETE never holds up the
// loop; a run still under way when the next is due makes that one skip. The
// job reads the configuration store and writes the database it is given.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace config {
class ConfigStore;
}
namespace database {
class Database;
}

namespace cron {

// How often the retention job runs.
inline constexpr std::chrono::milliseconds kRetentionPeriod = std::chrono::hours(1);
// Retention counts above this keep everything: no stored line is a century
// old, and the day arithmetic stays inside the C library's range (an int of
// days, a time_t of 32 bits on armhf, which reaches back to 1901).
inline constexpr int64_t kMaxRetentionDays = 36500;

// Starts the retention task: its timer on `ioc`, the first run one period
// after start, then every period (counted on `clock`, whose wall time is the
// run's now) until the shared context ends; each run on `blocking`.
// `blocking`, `store` and `db` must outlive the task.
void StartJobs(boost::asio::io_context& ioc, boost::asio::thread_pool& blocking,
               const std::shared_ptr<base::Context>& ctx, config::ConfigStore& store,
               database::Database& db, std::chrono::milliseconds period = kRetentionPeriod,
               std::shared_ptr<base::Clock> clock = base::Clock::System());

// One run: reads `log_clear_time` under the configuration mutex and deletes
// the lines stored before `now` moved back by that many calendar days (same
// clock time); a count of 0 or below, or above kMaxRetentionDays, deletes
// nothing. Failures are ignored; the next run tries again.
void logJobs(config::ConfigStore& store, database::Database& db, const base::Time& now);

// The cut-off of a run at `now` for `days` days (1 to kMaxRetentionDays),
// in local time.
base::Time CutOff(const base::Time& now, int64_t days);

}  // namespace cron
