/*
 * Turns a stream's stored plan into jobs on the shared scheduler and answers which of them runs
 * next. Callbacks have to be registered by action code first, because preparing a plan looks each
 * code up and gives the scheduler a copy of its callback. The ids that come back are kept to query
 * and remove the jobs later. Jobs are added, removed and queried with this object's lock held, so
 * the lock order is this lock first, then the scheduler's.
 */
#include "ffrule/ffprocess/planner/planner.h"

#include "base/json_record.h"
#include "base/log.h"
#include "ffrule/ffprocess/planner/scheduler.h"
#include "ffrule/ffprocess/procdesc.h"

namespace ffrule::ffprocess::planner {

// ---- records ---------------------------------------------------------------

FFV_JSON_RECORD(Action, ("process_actions", "Action"), (Action, "action"), (CronTime, "cron_time"))
// Spelled out rather than FFV_JSON_CODEC: inside Action, "Action" names the
// member, so the reader's parameter needs the namespace.
void Action::WriteJson(base::JsonWriter& w) const { base::json::WriteRecord(w, *this); }

base::Error Action::FromJson(const boost::json::value& v, planner::Action& out) {
  return base::json::ReadRecord(v, out);
}

FFV_JSON_RECORD(ProcessActions, ("actions", "ProcessActions"), (Action, "process_actions"))
FFV_JSON_CODEC(ProcessActions)

FFV_JSON_RECORD(NextCronDisplay, ("next_cron", "NextCronDisplay"), (Time, "time"),
                (Action, "action"))
FFV_JSON_CODEC(NextCronDisplay)

std::optional<NextCronDisplay> NextCron::Display(base::Time now) const {
  if (Time.IsZero()) return std::nullopt;
  // With 90.5 seconds left the text is "0:01:30"; under one second it is "0:00:00".
  return NextCronDisplay{formatDuration(TimeUntilNextCron(now)), Action};
}

std::chrono::nanoseconds NextCron::TimeUntilNextCron(base::Time now) const {
  auto left = Time.Utc() - now.Utc();
  // A run can already be past while the scheduler has not yet moved it on, so a negative
  // difference becomes zero.
  return left < std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(0) : left;
}

// ---- FFcron ----------------------------------------------------------------

std::shared_ptr<FFcron> FFcron::NewCron(std::shared_ptr<CronScheduler> scheduler) {
  base::log::Debug("New cron");
  return std::shared_ptr<FFcron>(new FFcron(std::move(scheduler)));
}

FFcron::FFcron(std::shared_ptr<CronScheduler> scheduler) : scheduler_(std::move(scheduler)) {}

FFcron::~FFcron() {
  // The scheduler is shared and holds copies of the callbacks, so jobs left there would keep
  // firing after this plan is gone.
  base::WriterLock lock(mu_);
  stopAllJobsLocked();
}

void FFcron::AddCallback(int code, ActionFn fn) {
  base::WriterLock lock(mu_);
  Callbacks[code] = std::move(fn);
}

base::Error FFcron::PrepareProcessAction(const std::shared_ptr<const ProcessActions>& actions) {
  if (!actions || actions->Len() == 0) return {};
  base::log::Debug("Prepare process action", {{"action len", actions->Len()}});
  {
    base::WriterLock lock(mu_);
    // The old jobs go before the new actions are checked, so a failure below does not bring them
    // back.
    stopAllJobsLocked();
    for (const auto& a : *actions->Action) {
      base::log::Debug("Add process action", {{"action", a.Action}, {"cron time", a.CronTime}});
      auto it = Callbacks.find(a.Action);
      // A registered but empty function counts as missing: calling it at the due time would throw.
      if (it == Callbacks.end() || !it->second) return base::Error::New("action not found");
      auto [id, err] = scheduler_->AddJob(a.CronTime, it->second);
      if (err) return err;
      Job.push_back(FFJob{a.Action, id});
      // Stored after each job rather than after the loop, because a later action may fail and
      // return while the earlier jobs stay; GetUntilNextCron would otherwise see zero and ignore
      // them.
      job_count_.store(Job.size(), std::memory_order_release);
    }
  }
  StartCrone();
  return {};
}

base::Error FFcron::CheckCronJobs(const std::shared_ptr<const ProcessActions>& actions) {
  if (!actions || actions->Len() == 0) return {};
  {
    // This lock ends with its block, since PrepareProcessAction takes the same mutex as a writer
    // and would deadlock under it.
    base::ReaderLock lock(mu_);
    if (!Job.empty()) return {};
  }
  return PrepareProcessAction(actions);
}

void FFcron::StopAllJobs() {
  base::WriterLock lock(mu_);
  stopAllJobsLocked();
}

void FFcron::stopAllJobsLocked() {
  for (const auto& j : Job) scheduler_->Remove(j.Job);  // a failed removal is ignored
  Job.clear();
  job_count_.store(0, std::memory_order_release);
}

base::Result<NextCron> FFcron::GetUntilNextCron() const {
  // Pairs with the release stores made wherever the job list changes.
  if (job_count_.load(std::memory_order_acquire) == 0) return {NextCron{}, {}};
  base::ReaderLock lock(mu_);
  NextCron best;
  bool have = false;
  for (const auto& j : Job) {
    auto [next, err] = scheduler_->NextRun(j.Job);
    if (err) return {best, err};
    // A job that never runs again is no candidate: it must not hide the
    // next run of the others.
    if (next.IsZero()) continue;
    // The comparison is strict: with runs at 10:00, 09:30 and 09:30, the second job replaces the
    // first and the third does not replace the second.
    if (!have || next < best.Time) {
      best = NextCron{next, j.Action};
      have = true;
    }
  }
  return {best, {}};
}

void FFcron::StartCrone() { scheduler_->Start(); }

size_t FFcron::JobCount() const {
  base::ReaderLock lock(mu_);
  return Job.size();
}

base::Result<ActionFn> FFcron::getFuncByAction(int code) const {
  base::ReaderLock lock(mu_);
  auto it = Callbacks.find(code);
  if (it == Callbacks.end() || !it->second) return {nullptr, base::Error::New("action not found")};
  return {it->second, {}};
}

}  // namespace ffrule::ffprocess::planner
