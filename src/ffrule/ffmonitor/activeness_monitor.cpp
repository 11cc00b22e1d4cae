/*
 * Reads the child's state letter from /proc on a ticker of the stream's loop and asks for a
 * restart when the letter is Z or D. Start gives the ticker a handler that holds the monitor
 * weakly; a tick takes the pid from the process view, reads its stat text and picks out the
 * letter. A missing pid, a failed read or an odd format counts as not stuck, so trouble with the
 * check itself does not restart a stream.
 */
#include "ffrule/ffmonitor/activeness_monitor.h"

#include <fmt/format.h>

#include "base/log.h"
#include "ffrule/ffmonitor/config.h"
#include "ffrule/ffmonitor/restart.h"
#include "ffrule/ffmonitor/ticker.h"
#include "ffrule/runtime/runtime.h"

namespace ffrule::ffmonitor {

std::string getProcessState(std::string_view stat) {
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last one is
  // the end of the name: "12 (a) b) S 1" gives "S".
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return "";
  std::string_view rest = stat.substr(close + 1);
  size_t at = rest.find_first_not_of(" \t");
  if (at == std::string_view::npos) return "";
  return std::string(1, rest[at]);
}

bool isProcessStuck(const MonitoredProcess& proc, int& pid, const ProcFileReader& read) {
  auto p = proc.GetPID();
  if (!p) return false;
  pid = *p;
  auto [text, err] = read(fmt::format("/proc/{}/stat", pid));
  if (err) {
    base::log::Debug(fmt::format("Active processes scan. Failed to read /proc/{}/stat", pid),
                     {{"error", err}});
    return false;
  }
  std::string state = getProcessState(text);
  if (state.empty()) {
    base::log::Warn("ffmpeg process scan - unexpected /proc/stat format, skip", {{"pid", pid}});
    return false;
  }
  for (const char* s : stuckStates) {
    if (state == s) return true;
  }
  return false;
}

ActivenessMonitor::ActivenessMonitor(std::weak_ptr<MonitoredProcess> p, const MonitorEnv& e)
    : proc(std::move(p)), env(e) {}

void ActivenessMonitor::Start() {
  FFV_LOOP_ONLY(*env.loop);
  if (started) return;
  started = true;
  std::weak_ptr<ActivenessMonitor> weak = weak_from_this();
  stopCh = Ticker::Start(
      *env.loop, env.timings.ActivenessTick,
      [weak](Ticker::SteadyTime) {
        auto self = weak.lock();
        if (!self) return false;
        self->scanActiveness();
        return true;
      },
      env.clock);
}

void ActivenessMonitor::Stop() {
  if (stopCh) stopCh->Stop();
}

void ActivenessMonitor::scanActiveness() {
  auto p = proc.lock();
  if (!p) return;
  int pid = 0;
  if (!isProcessStuck(*p, pid, env.read)) return;
  base::log::Info("activeness monitor: FFmpeg process is stuck. Restarting",
                  {{"process_id", p->ProcessID()}, {"pid", pid}});
  // The restart's Stop action raises this monitor's stop signal; until then
  // it goes on ticking.
  RequestRestart(
      proc,
      fmt::format("Restarting due to activeness check: process is stuck (state Z/D), pid={}", pid));
}

}  // namespace ffrule::ffmonitor
