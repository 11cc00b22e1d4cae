// A stream's cron plan: the planned actions stored with its description
// (ProcessActions), its jobs on the one scheduler of the program (FFcron) and
// the next planned action shown in the stream list (NextCron). FFcron is safe
// from any thread; the records are plain values.
#pragma once
#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"

namespace ffrule::ffprocess::planner {

class CronScheduler;

inline constexpr int ActionStart = 0;
inline constexpr int ActionStop = 1;
inline constexpr int ActionRestart = 2;

// One planned action: its code (0 start, 1 stop, 2 restart) and cron expression.
struct Action {
  int Action = 0;
  std::string CronTime;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, planner::Action& out);
};

// A stream's plan. A list that was absent or null stays so in its JSON.
struct ProcessActions {
  std::optional<std::vector<planner::Action>> Action;

  size_t Len() const { return Action ? Action->size() : 0; }
  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, ProcessActions& out);
};

// The next planned action as the stream list shows it: the time left and the code.
struct NextCronDisplay {
  std::string Time;
  int Action = 0;
  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, NextCronDisplay& out);
};

struct NextCron {
  base::Time Time;  // the zero time when nothing is planned
  int Action = 0;

  // None for the zero time; otherwise the time left until Time (from `now`).
  std::optional<NextCronDisplay> Display(base::Time now) const;
  // The clock is read only when something is planned.
  std::optional<NextCronDisplay> Display() const {
    return Time.IsZero() ? std::nullopt : Display(base::Time::Now());
  }
  std::chrono::nanoseconds TimeUntilNextCron(base::Time now = base::Time::Now()) const;
};

using ActionFn = std::function<void()>;

// A job of the stream on the scheduler: the action code and the job's id.
struct FFJob {
  int Action = 0;
  int64_t Job = 0;
};

class FFcron {
 public:
  // A plan without callbacks or jobs on `scheduler` (the engine's one).
  static std::shared_ptr<FFcron> NewCron(std::shared_ptr<CronScheduler> scheduler);
  // Removes the remaining jobs from the scheduler.
  ~FFcron();
  FFcron(const FFcron&) = delete;
  FFcron& operator=(const FFcron&) = delete;

  void AddCallback(int code, ActionFn fn);
  // Replaces the jobs with one per planned action. An empty or absent plan
  // changes nothing. Fails with "action not found" for a code without a
  // callback, or with the cron parser's error; the jobs added before the
  // failure stay.
  base::Error PrepareProcessAction(const std::shared_ptr<const ProcessActions>& actions);
  // Prepares the jobs only when the plan has actions and no job exists.
  base::Error CheckCronJobs(const std::shared_ptr<const ProcessActions>& actions);
  // Removes every job from the scheduler and forgets them.
  void StopAllJobs();
  // The earliest next run of the jobs (earlier in the plan wins a tie); the
  // zero time and action 0 without jobs. A job the scheduler cannot answer
  // for ends the walk with its error and the candidate found so far.
  base::Result<NextCron> GetUntilNextCron() const;
  void StartCrone();
  size_t JobCount() const;

  base::Result<ActionFn> getFuncByAction(int code) const;

 private:
  explicit FFcron(std::shared_ptr<CronScheduler> scheduler);
  void stopAllJobsLocked() FFV_REQUIRES(mu_);

  const std::shared_ptr<CronScheduler> scheduler_;
  // Guards the callbacks and the jobs.
  mutable base::SharedMutex mu_;
  std::map<int, ActionFn> Callbacks FFV_GUARDED_BY(mu_);
  std::vector<FFJob> Job FFV_GUARDED_BY(mu_);
  // Job.size(), readable without mu_: the status of a stream without a plan
  // (most of a big table) takes no lock.
  std::atomic<size_t> job_count_{0};
};

}  // namespace ffrule::ffprocess::planner
