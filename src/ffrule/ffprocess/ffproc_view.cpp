// What a stream's record publishes for readers on any thread: its pid,
// state, phase, command text, description, triggers and its child's
// metrics, all from the one view the loop published last; and the reading
// of those metrics from /proc, which is the loop's (loop only).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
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

std::string FFproc::CheckCmdString() const {
  auto v = impl_->Published();
  if (!v->cmd_text.empty()) return v->cmd_text;
  auto [built, err] = v->desc->makeStartComand(*impl_->env->profiles);
  if (err) return "";
  return StringWOPath(built);
}

bool FFproc::MayRunOnServer() const { return impl_->Published()->stale_on_server; }

void FFproc::ForgetRunOnServer() {
  auto& d = *impl_;
  d.Change([&d] {
    if (!d.stale_on_server) return;
    d.stale_on_server = false;
    d.Show();
  });
}

bool FFproc::IsActive() const { return impl_->Published()->active; }

std::optional<ProcessState> FFproc::GetState() {
  auto& d = *impl_;
  auto v = d.Published();
  if (v->pid <= 0) return std::nullopt;
  if (d.metrics_asked.exchange(Impl::kMetricsAsked) == Impl::kMetricsUnread) {
    // Nobody has read the child for a while, so what the view holds may be
    // old: the loop reads it again now. A caller that may wait (off the
    // loops) waits for that reading, so that it answers what the child is
    // using now, as a reading of its own would; a caller on the stream's
    // own loop reads at once; one on another loop answers the view it has.
    auto owner = shared_from_this();
    if (runtime::Runtime::OnLoop(d.loop)) {
      d.MetricsAsked();
    } else if (runtime::Runtime::OnLoopThread()) {
      asio::post(d.loop, [owner] { owner->impl_->MetricsAsked(); });
    } else {
      runtime::Runtime::PostAndWait(d.loop, [owner] { owner->impl_->MetricsAsked(); });
    }
    v = d.Published();
    if (v->pid <= 0) return std::nullopt;
  }
  const auto& m = v->metrics;
  if (!m || m->pid != v->pid) return std::nullopt;
  ProcessState st;
  st.PID = v->pid;
  st.CPU = m->cpu;
  st.RSS = m->rss;
  st.VMS = m->vms;
  auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(d.env->clock->Wall().time_since_epoch())
          .count();
  // Without a start time the uptime reads 0:00:00; the other values stand.
  st.Uptime = formatDuration(std::chrono::milliseconds(now_ms - m->created_ms.value_or(now_ms)));
  return st;
}

// ---- the metrics, on the loop ------------------------------------------------------

void FFproc::Impl::WatchChild(int pid) {
  FFV_LOOP_ONLY(loop);
  if (pid == metrics_pid) return;
  metrics_pid = pid;
  ++metrics_turn;
  metrics_timer.reset();
  proc_stats.reset();
  metrics.reset();
  metrics_asked.store(kMetricsUnread);
  if (auto end = std::move(metrics_first_line)) {
    metrics_first_line = nullptr;
    end();
  }
  if (pid <= 0) return;
  // A started child shows its metrics at once; by its first line it runs
  // its own program, which a reading through a new handle then shows from
  // its beginning (cpu 0), not the program just after its start.
  SampleChild();
  metrics_first_line = broker->Subscribe(
      [weak = self->weak_from_this(), turn = metrics_turn](const ffmsg::LogMsg& msg) {
        if (msg.Event != ffmsg::EventLog) return;
        auto owner = weak.lock();
        if (!owner) return;
        auto& i = *owner->impl_;
        if (i.metrics_turn != turn) return;
        if (auto end = std::move(i.metrics_first_line)) {
          i.metrics_first_line = nullptr;
          end();
        }
        i.proc_stats.reset();
        i.SampleChild();
        i.Show();
      });
}

void FFproc::Impl::SampleChild() {
  FFV_LOOP_ONLY(loop);
  int pid = metrics_pid;
  if (pid <= 0) return;
  const base::Clock& clock = *env->clock;
  if (!proc_stats) {
    auto [h, err] = ProcStats::New(pid, env->clock);
    if (err) {
      StateReadError(clock, fmt::format("Process pid #{}, {}", pid, err.Text()));
      metrics.reset();
      return;
    }
    proc_stats = h;
  }
  // One reading of the child's stat file gives all three values; when it
  // fails, each of the three is reported as failed, as three readings would.
  auto [sample, serr] = proc_stats->Take();
  if (serr) {
    StateReadError(clock, "CPU Usage: " + serr.Text());
    StateReadError(clock, "Memory Usage: " + serr.Text());
  }
  View::Metrics m;
  m.pid = pid;
  m.cpu = sample.cpu;
  m.rss = sample.rss;
  m.vms = sample.vms;
  if (base::Error terr = serr ? serr : sample.created_err) {
    StateReadError(clock, "Uptime: " + terr.Text());
  } else {
    m.created_ms = sample.created_ms;
  }
  metrics = m;
}

void FFproc::Impl::MetricsAsked() {
  FFV_LOOP_ONLY(loop);
  if (metrics_pid <= 0 || metrics_timer) return;
  metrics_asked.store(kMetricsPaced);
  SampleChild();
  Show();
  ArmMetrics();
}

void FFproc::Impl::MetricsTick() {
  FFV_LOOP_ONLY(loop);
  int was = kMetricsAsked;
  if (!metrics_asked.compare_exchange_strong(was, kMetricsPaced)) {
    // Nobody asked during the last pace: no more readings until one does.
    was = kMetricsPaced;
    if (metrics_asked.compare_exchange_strong(was, kMetricsUnread)) {
      metrics_timer.reset();
      return;
    }
    metrics_asked.store(kMetricsPaced);  // asked just now
  }
  SampleChild();
  Show();
  ArmMetrics();
}

void FFproc::Impl::ArmMetrics() {
  FFV_LOOP_ONLY(loop);
  metrics_timer =
      env->clock->After(loop, env->timings.MetricsPace,
                        [owner = self->shared_from_this(), turn = metrics_turn](bool due) {
                          auto& i = *owner->impl_;
                          if (due && i.metrics_turn == turn) i.MetricsTick();
                        });
}

int FFproc::State() const { return impl_->Published()->code; }

Phase FFproc::RunPhase() const { return impl_->Published()->phase; }

std::shared_ptr<const ProcDesc> FFproc::Desc() const { return impl_->Published()->desc; }

const std::shared_ptr<planner::FFcron>& FFproc::Jobs() const { return impl_->cron; }

std::shared_ptr<const triggers::StreamTriggers> FFproc::Triggers() const {
  return impl_->Published()->triggers;
}

bool FFproc::Ended() const {
  auto v = impl_->Published();
  return v->closed && v->pid == 0;
}

}  // namespace ffrule::ffprocess
