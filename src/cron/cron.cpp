#include "cron/cron.h"

#include <time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "config/config.h"
#include "database/database.h"

namespace cron {

class RetentionJob : public std::enable_shared_from_this<RetentionJob> {
 public:
  explicit RetentionJob(boost::asio::io_context& ioc) : timer_(ioc) {}

  void Arm() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    timer_.expires_after(retention_period);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: the task ends
      logJobs(base::Time::Now());
      self->Arm();
    });
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timer_.cancel();
  }

 private:
  std::mutex mu_;  // guards timer_ and stopped_ between the loop and Stop
  boost::asio::steady_timer timer_;
  bool stopped_ = false;
};

void StartJobs(boost::asio::io_context& ioc, const std::shared_ptr<base::Context>& ctx) {
  auto job = std::make_shared<RetentionJob>(ioc);
  job->Arm();
  ctx->OnCancel([job] { job->Stop(); });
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

void logJobs(const base::Time& now) {
  int64_t days;
  {
    std::lock_guard lock(config::ConfigMutex());
    days = config::Get().log_clear_time;
  }
  // A negative count would put the cut-off in the future and delete every
  // line; only a positive count of days deletes anything.
  if (days <= 0) return;
  (void)database::ClearLogByTime(CutOff(now, days));
}

}  // namespace cron
