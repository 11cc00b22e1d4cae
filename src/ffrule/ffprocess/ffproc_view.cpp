// What a stream's record publishes for readers on any thread: its pid,
// state, phase, command text, description and triggers, all from the one
// view the loop published last, and the child's metrics, read from /proc on
// the caller's thread.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

#include "base/command.h"
#include "base/log.h"
#include "ffrule/ffprocess/ffproc_impl.h"

namespace ffrule::ffprocess {

namespace {

// A line about a failed reading of a child's state. Out of descriptors,
// every reading of every running stream fails alike, twice a second (the
// list push) and on every status request: a thousand lines a second that
// say one thing. Those are written once per kShortageNote for the whole
// service; any other failure is written each time.
void StateReadError(const base::Clock& clock, const std::string& text) {
  static const std::string kMfile = base::ErrnoText(EMFILE);
  static const std::string kNfile = base::ErrnoText(ENFILE);
  if (text.find(kMfile) != std::string::npos || text.find(kNfile) != std::string::npos) {
    constexpr int64_t kShortageNote = 10'000;  // ms
    static std::atomic<int64_t> noted{std::numeric_limits<int64_t>::min() / 2};
    int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
            .count();
    int64_t last = noted.load(std::memory_order_relaxed);
    if (now - last < kShortageNote ||
        !noted.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      return;
    }
  }
  base::log::Println(text);
}

}  // namespace

std::shared_ptr<const FFproc::View> FFproc::Published() const { return impl_->Published(); }

std::optional<int> FFproc::GetPID() const {
  int pid = impl_->Published()->pid;
  if (pid <= 0) return std::nullopt;
  return pid;
}

int64_t FFproc::ProcessID() const { return impl_->id; }
std::string FFproc::ProcessName() const { return impl_->ShownName(); }

std::string FFproc::CmdString() const { return impl_->Published()->cmd_text; }

bool FFproc::IsActive() const { return impl_->Published()->active; }

std::optional<ProcessState> FFproc::GetState() {
  auto& d = *impl_;
  int pid = std::max(d.Published()->pid, 0);
  if (pid == 0 && !d.stats_held.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(d.stats_mu);
  auto& stats = d.proc_stats;
  if (pid <= 0) {
    stats.reset();
    d.stats_held.store(false, std::memory_order_release);
    return std::nullopt;
  }
  if (!stats || stats->Pid() != pid) {
    auto [h, err] = ProcStats::New(pid, d.env->clock);
    if (err) {
      StateReadError(*d.env->clock, fmt::format("Process pid #{}, {}", pid, err.Text()));
      stats.reset();
      d.stats_held.store(false, std::memory_order_release);
      return std::nullopt;
    }
    stats = h;
    d.stats_held.store(true, std::memory_order_release);
  }
  ProcessState st;
  st.PID = pid;
  // One reading of the child's stat file gives all three values; when it
  // fails, each of the three is reported as failed, as three readings would.
  auto [sample, serr] = stats->Take();
  if (serr) {
    StateReadError(*d.env->clock, "CPU Usage: " + serr.Text());
    StateReadError(*d.env->clock, "Memory Usage: " + serr.Text());
  }
  st.CPU = sample.cpu;
  st.RSS = sample.rss;
  st.VMS = sample.vms;
  auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(d.env->clock->Wall().time_since_epoch())
          .count();
  int64_t created = sample.created_ms;
  if (base::Error terr = serr ? serr : sample.created_err) {
    // Without a start time the uptime reads 0:00:00; the other values stand.
    StateReadError(*d.env->clock, "Uptime: " + terr.Text());
    created = now_ms;
  }
  st.Uptime = formatDuration(std::chrono::milliseconds(now_ms - created));
  return st;
}

int FFproc::State() const { return impl_->Published()->code; }

Phase FFproc::RunPhase() const { return impl_->Published()->phase; }

std::shared_ptr<const ProcDesc> FFproc::Desc() const { return impl_->Published()->desc; }

const std::shared_ptr<planner::FFcron>& FFproc::Jobs() const { return impl_->cron; }

std::shared_ptr<triggers::StreamTriggers> FFproc::Triggers() const {
  return impl_->Published()->triggers;
}

bool FFproc::Ended() const {
  auto v = impl_->Published();
  return v->closed && v->pid == 0;
}

}  // namespace ffrule::ffprocess
