// The cron scheduler shared by every stream: jobs made of a cron expression
// and a task, run at each due time by one timer on one loop (armed for the
// next due job). Due tasks run on that loop, each as a handler of its own;
// they only queue actions, which never waits there. Safe from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "ffrule/ffprocess/planner/cron_schedule.h"

namespace boost::asio {
class io_context;
}

namespace ffrule::ffprocess::planner {

class CronScheduler : public std::enable_shared_from_this<CronScheduler> {
 public:
  using Task = std::function<void()>;

  // A scheduler on `loop`, its due times read on the wall time of `clock`
  // and waited for with its timers. The loop must outlive it.
  static std::shared_ptr<CronScheduler> New(
      boost::asio::io_context& loop, std::shared_ptr<base::Clock> clock = base::Clock::System());
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Adds a job; its id, or the cron parser's error.
  base::Result<int64_t> AddJob(std::string_view expr, Task task);
  // Removes a job; false when no job has the id.
  bool Remove(int64_t id);
  // The job's next run (the zero time when it never runs again); fails with
  // "job not found" for an unknown id.
  base::Result<base::Time> NextRun(int64_t id) const;
  // Begins running due jobs; starting again has no further effect.
  void Start();
  // Re-reads the clock and re-arms the timer (after the wall clock jumped).
  void Wake();

 private:
  struct Job {
    Schedule schedule;
    Task task;
    base::Time next;
  };
  CronScheduler(boost::asio::io_context& loop, std::shared_ptr<base::Clock> clock);
  base::Time Now() const { return base::Time::Now(*clock_); }
  void Arm() FFV_REQUIRES(mu_);
  void OnTimer();

  boost::asio::io_context& loop_;
  const std::shared_ptr<base::Clock> clock_;
  // The timer too is used only under mu_.
  mutable base::Mutex mu_;
  std::unique_ptr<base::Clock::Timer> timer_ FFV_GUARDED_BY(mu_);
  std::map<int64_t, Job> jobs_ FFV_GUARDED_BY(mu_);
  int64_t next_id_ FFV_GUARDED_BY(mu_) = 0;
  bool started_ FFV_GUARDED_BY(mu_) = false;

 public:
  ~CronScheduler();
};

}  // namespace ffrule::ffprocess::planner
