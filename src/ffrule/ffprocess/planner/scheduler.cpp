/*
 * Keeps cron jobs by id, each with its next due time, and serves them all with one timer. Adding a
 * job, starting and waking end in Arm, which sets the timer for the earliest run; OnTimer then
 * collects the due tasks, moves their jobs on, re-arms and posts the tasks to the loop. Jobs may
 * be added before Start, but no timer is armed until then.
 */
#include "ffrule/ffprocess/planner/scheduler.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <vector>

namespace ffrule::ffprocess::planner {

namespace asio = boost::asio;

namespace {
// The timer never sleeps longer than this, so a change of the wall clock
// delays a due job by at most this much.
constexpr auto kMaxSleep = std::chrono::seconds(30);
}  // namespace

std::shared_ptr<CronScheduler> CronScheduler::New(asio::io_context& loop,
                                                  std::shared_ptr<base::Clock> clock) {
  // The object must be owned by a shared_ptr, as Arm relies on weak_from_this.
  return std::shared_ptr<CronScheduler>(new CronScheduler(loop, std::move(clock)));
}

CronScheduler::CronScheduler(asio::io_context& loop, std::shared_ptr<base::Clock> clock)
    : loop_(loop), clock_(std::move(clock)) {}

CronScheduler::~CronScheduler() = default;

base::Result<int64_t> CronScheduler::AddJob(std::string_view expr, Task task) {
  auto [schedule, err] = Parse(expr);
  if (err) return {0, err};
  base::MutexLock lock(mu_);
  // Ids start at 1 and are not reused, so a stale id cannot reach a newer job.
  int64_t id = ++next_id_;
  base::Time next = schedule.Next(Now());
  jobs_.emplace(id, Job{std::move(schedule), std::move(task), next});
  Arm();
  return {id, {}};
}

bool CronScheduler::Remove(int64_t id) {
  base::MutexLock lock(mu_);
  // The timer stays as it was: if it fires with nothing due, OnTimer merely re-arms. A task
  // already collected still runs.
  return jobs_.erase(id) > 0;
}

base::Result<base::Time> CronScheduler::NextRun(int64_t id) const {
  base::MutexLock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return {{}, base::Error::New("job not found")};
  return {it->second.next, {}};
}

void CronScheduler::Start() {
  base::MutexLock lock(mu_);
  if (started_) return;
  started_ = true;
  Arm();
}

void CronScheduler::Wake() {
  base::MutexLock lock(mu_);
  Arm();
}

void CronScheduler::Arm() {
  if (!started_) return;
  base::Time now = Now();
  std::optional<base::Time> earliest;
  for (const auto& [id, job] : jobs_) {
    if (job.next.IsZero()) continue;
    if (!earliest || job.next < *earliest) earliest = job.next;
  }
  // The timer armed before is dropped, which cancels it.
  if (!earliest) {
    timer_.reset();
    return;
  }
  // A run five minutes away gives a 30-second sleep, after which OnTimer finds nothing due and
  // arms again; an overdue run gives zero.
  auto wait = std::clamp<std::chrono::nanoseconds>(earliest->Utc() - now.Utc(),
                                                   std::chrono::nanoseconds(0), kMaxSleep);
  // A weak reference keeps a pending timer from holding the scheduler alive.
  std::weak_ptr<CronScheduler> weak = weak_from_this();
  timer_ = clock_->After(loop_, wait, [weak](bool due) {
    if (!due) return;
    if (auto self = weak.lock()) self->OnTimer();
  });
}

void CronScheduler::OnTimer() {
  std::vector<Task> due;
  {
    base::MutexLock lock(mu_);
    base::Time now = Now();
    for (auto& [id, job] : jobs_) {
      if (job.next.IsZero() || job.next > now) continue;
      due.push_back(job.task);
      // Counted from now, not from the missed time: an every-minute job due at 10:00 but handled
      // at 10:03:20 runs once and is next due at 10:04.
      job.next = job.schedule.Next(now);
    }
    Arm();
  }
  // Jobs due together run at once, each on a task of its own.
  for (auto& task : due) asio::post(loop_, std::move(task));
}

}  // namespace ffrule::ffprocess::planner
