#include "ffrule/ffprocess/planner/scheduler.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <vector>

namespace ffrule::ffprocess::planner {

namespace asio = boost::asio;

namespace {
// The timer never sleeps longer than this, so a change of the wall clock
// delays a due job by at most this much.
constexpr auto kMaxSleep = std::chrono::seconds(30);
}  // namespace

struct CronScheduler::TimerBox {
  explicit TimerBox(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
};

std::shared_ptr<CronScheduler> CronScheduler::New(asio::io_context& loop, Clock now) {
  return std::shared_ptr<CronScheduler>(new CronScheduler(loop, std::move(now)));
}

CronScheduler::CronScheduler(asio::io_context& loop, Clock now)
    : loop_(loop), now_(std::move(now)), timer_(std::make_unique<TimerBox>(loop)) {}

CronScheduler::~CronScheduler() = default;

base::Result<int64_t> CronScheduler::AddJob(std::string_view expr, Task task) {
  auto [schedule, err] = Parse(expr);
  if (err) return {0, err};
  std::lock_guard lock(mu_);
  int64_t id = ++next_id_;
  base::Time next = schedule.Next(now_());
  jobs_.emplace(id, Job{std::move(schedule), std::move(task), next});
  Arm();
  return {id, {}};
}

bool CronScheduler::Remove(int64_t id) {
  std::lock_guard lock(mu_);
  return jobs_.erase(id) > 0;
}

base::Result<base::Time> CronScheduler::NextRun(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return {{}, base::Error::New("job not found")};
  return {it->second.next, {}};
}

void CronScheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  Arm();
}

void CronScheduler::Wake() {
  std::lock_guard lock(mu_);
  Arm();
}

void CronScheduler::Arm() {
  if (!started_) return;
  base::Time now = now_();
  std::optional<base::Time> earliest;
  for (const auto& [id, job] : jobs_) {
    if (job.next.IsZero()) continue;
    if (!earliest || job.next < *earliest) earliest = job.next;
  }
  auto& timer = timer_->timer;
  if (!earliest) {
    timer.cancel();
    return;
  }
  auto wait = std::clamp<std::chrono::nanoseconds>(earliest->Utc() - now.Utc(),
                                                   std::chrono::nanoseconds(0), kMaxSleep);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(wait));
  std::weak_ptr<CronScheduler> weak = weak_from_this();
  timer.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnTimer();
  });
}

void CronScheduler::OnTimer() {
  std::vector<Task> due;
  {
    std::lock_guard lock(mu_);
    base::Time now = now_();
    for (auto& [id, job] : jobs_) {
      if (job.next.IsZero() || job.next > now) continue;
      due.push_back(job.task);
      job.next = job.schedule.Next(now);
    }
    Arm();
  }
  // Jobs due together run at once, each on a task of its own.
  for (auto& task : due) asio::post(loop_, std::move(task));
}

}  // namespace ffrule::ffprocess::planner
