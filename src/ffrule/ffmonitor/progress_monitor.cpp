/*
 * Watches the speed and output size that ffmpeg prints and asks for a restart once one of them
 * stays bad for kReportsToRestart ticks in a row. Two paths meet in the object's fields:
 * consumeLogMessage stores the latest values from the stream's messages, and tick judges whatever
 * is stored. The counters therefore count ticks, not messages: when the output falls silent, the
 * old values are judged again, so an unchanged size counts as a stall while an old positive speed
 * still passes.
 */
#include "ffrule/ffmonitor/progress_monitor.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "base/log.h"
#include "base/strings.h"
#include "ffrule/ffmonitor/restart.h"
#include "ffrule/ffmonitor/ticker.h"
#include "ffrule/runtime/runtime.h"

namespace ffrule::ffmonitor {

namespace {

// The text after the first `key` up to the end of its line, trimmed; none
// when the key is absent.
std::optional<std::string_view> ValueOf(std::string_view line, std::string_view key) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  // The value ends with its line, so a message holding several report lines gives each key its own
  // value.
  rest = rest.substr(0, rest.find_first_of("\n\r"));
  return base::TrimSpace(rest);
}

bool IsNA(std::string_view s) {
  return s.size() == 3 && (s[0] == 'N' || s[0] == 'n') && s[1] == '/' &&
         (s[2] == 'A' || s[2] == 'a');
}

}  // namespace

std::optional<uint64_t> parseTotalSize(std::string_view line) {
  auto v = ValueOf(line, "total_size=");
  if (!v || v->empty()) return std::nullopt;
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  // A value that is not wholly a number, such as "N/A", gives none, so the size stored before
  // stays in place.
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return out;
}

std::optional<double> parseSpeed(std::string_view line) {
  auto v = ValueOf(line, "speed=");
  if (!v || v->empty() || IsNA(*v)) return std::nullopt;
  std::string_view s = *v;
  // Trimmed again once the x is gone, so "1.5 x" reads as 1.5; a lone "x" leaves nothing and gives
  // none.
  if (s.back() == 'x') s = base::TrimSpace(s.substr(0, s.size() - 1));
  if (s.empty()) return std::nullopt;
  double out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

ProgressMonitor::ProgressMonitor(std::weak_ptr<MonitoredProcess> p,
                                 const ProgressMonitoringConfig& c, const MonitorEnv& e)
    : proc(std::move(p)),
      env(e),
      enableTotalSizeCheck(c.EnableTotalSizeCheck),
      enableSpeedCheck(c.EnableSpeedCheck) {}

void ProgressMonitor::Start() {
  FFV_LOOP_ONLY(*env.loop);
  startTime = env.clock->Now();
  std::weak_ptr<ProgressMonitor> weak = weak_from_this();
  if (auto p = proc.lock()) {
    stopReadLogs = p->SubscribeMessages([weak](const ffmsg::LogMsg& m) {
      if (auto self = weak.lock()) self->consumeLogMessage(m);
    });
  }
  stopCh = Ticker::Start(
      *env.loop, env.timings.ProgressTick,
      [weak](Ticker::SteadyTime t) {
        auto self = weak.lock();
        return self && self->tick(t);
      },
      env.clock);
}

void ProgressMonitor::stop() {
  FFV_LOOP_ONLY(*env.loop);
  if (stopReadLogs) {
    stopReadLogs();
    // Cleared so that a second stop does not unsubscribe twice.
    stopReadLogs = nullptr;
  }
  if (stopCh) stopCh->Stop();
}

void ProgressMonitor::consumeLogMessage(const ffmsg::LogMsg& msg) {
  FFV_LOOP_ONLY(*env.loop);
  if (msg.Event != ffmsg::EventLog) return;
  if (auto size = parseTotalSize(msg.Text)) {
    progressTotalSize = *size;
    totalSizeReceived = true;
  }
  if (auto speed = parseSpeed(msg.Text)) {
    progressSpeed = *speed;
    speedReceived = true;
  }
}

bool ProgressMonitor::tick(std::chrono::steady_clock::time_point t) {
  FFV_LOOP_ONLY(*env.loop);
  // Values that arrive during the warm-up are stored but not counted. With the defaults, 60 s of
  // warm-up and 60 ticks of 1 s put the earliest restart about two minutes into the run.
  if (t - startTime < env.timings.ProgressWarmup) return true;
  // The received flags tell a reported zero from no report yet; without them the initial 0 would
  // be judged as a stopped stream.
  bool speedOn = enableSpeedCheck && speedReceived;
  bool totalOn = enableTotalSizeCheck && totalSizeReceived;
  if (!speedOn && !totalOn) return true;
  auto p = proc.lock();
  if (!p) return false;
  std::string name = p->ProcessName();
  if (speedOn) {
    double speed = progressSpeed;
    base::log::Debug("Progress monitor speed sample collected", {{"name", name}, {"speed", speed}});
    if (speed <= 0) {
      zeroSpeed++;
      base::log::Warn("Progress monitor detected zero speed",
                      {{"name", name}, {"speed", speed}, {"consecutive_reports", zeroSpeed}});
      if (zeroSpeed >= kReportsToRestart) {
        RequestRestart(
            proc,
            fmt::format("Restarting due to ffmpeg progress speed={:.3f} for {} consecutive reports",
                        speed, zeroSpeed));
        return false;
      }
    } else {
      // One positive speed starts the count again: 59 zero ticks followed by 0.01 leave nothing
      // counted.
      zeroSpeed = 0;
    }
  } else {
    zeroSpeed = 0;
  }
  if (totalOn) {
    uint64_t size = progressTotalSize;
    base::log::Debug("Progress monitor total_size sample collected",
                     {{"name", name}, {"total_size_bytes", size}});
    // The first size judged is just the mark to compare with, so a stall needs one tick more than
    // a zero speed.
    if (!prevSize) {
      prevSize = size;
      stall = 0;
    } else if (size <= *prevSize) {
      // prevSize stays as it is during a stall, so the size must pass the old mark to clear the
      // count: after 5000, both 4000 and then 4500 count as stalled.
      stall++;
      base::log::Warn("Progress monitor detected stalled total_size",
                      {{"name", name},
                       {"total_size_prev", *prevSize},
                       {"total_size_curr", size},
                       {"consecutive_reports", stall}});
      if (stall >= kReportsToRestart) {
        RequestRestart(
            proc, fmt::format("Restarting due to ffmpeg progress stall for {} consecutive reports: "
                              "total_size_prev={} total_size_curr={}",
                              stall, *prevSize, size));
        return false;
      }
    } else {
      prevSize = size;
      stall = 0;
    }
  } else {
    stall = 0;
  }
  return true;
}

}  // namespace ffrule::ffmonitor
