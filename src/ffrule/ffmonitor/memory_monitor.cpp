/*
 * Samples the child's anonymous memory and asks for a restart when it keeps growing. A tick feeds
 * up to two lists from /proc: a short one with a reading per tick, judged by growth in bytes, and
 * an hourly one, judged by growth in percent. The check functions work on the lists they are given
 * and keep no state; tick owns the schedule and the lists. When a check fires, restart reports the
 * figures and tick returns false, as it also does once the process object is gone.
 */
#include "ffrule/ffmonitor/memory_monitor.h"

#include <fmt/format.h>

#include <charconv>
#include <sstream>

#include "base/log.h"
#include "ffrule/ffmonitor/restart.h"
#include "ffrule/ffmonitor/ticker.h"
#include "ffrule/ffmsg/ffmsg.h"

namespace ffrule::ffmonitor {

namespace {
// Must not be less than the largest window in checkShortTerm, or that window would never fill.
constexpr size_t kShortTermKeep = 10;
constexpr uint64_t kShortWindow5Threshold = 104857600;   // 100 MiB
constexpr uint64_t kShortWindow10Threshold = 209715200;  // 200 MiB
constexpr double kLongTermRatio = 0.03;

std::string Seconds(std::chrono::nanoseconds d) {
  return fmt::format("{}s", std::chrono::duration<double>(d).count());
}

// Last minus first, for the log. The result may be negative: from 300 to 200 the unsigned
// difference wraps and the cast turns it into -100.
int64_t Growth(const std::vector<MemSample>& list) {
  if (list.size() < 2) return 0;
  return static_cast<int64_t>(list.back().RSS - list.front().RSS);
}
}  // namespace

std::optional<uint64_t> readAnonRSS(int pid, const ProcFileReader& read) {
  auto [text, err] = read(fmt::format("/proc/{}/status", pid));
  if (err) return std::nullopt;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) != 0) continue;
    std::istringstream fields(line);
    std::string key, value;
    // A line such as "RssAnon: 2048 kB" splits into the key and "2048"; the unit is left unread
    // and the result is 2048 * 1024 = 2097152 bytes.
    if (!(fields >> key >> value)) return std::nullopt;
    uint64_t kib = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
    // The whole field must be a number: "12x" gives none instead of 12.
    if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

// base is the level that growth is counted from, peak the highest value since then. With a
// threshold of 100, the samples 500, 560, 540, 610 give true: 540 is not below 90 % of the peak
// (504), so base stays 500 and 610 is 110 above it. With 500, 560, 490, 580 the 490 is below 504
// and becomes the new base, 580 is just 90 above it, and the result is false.
bool isStableGrowth(const std::vector<MemSample>& samples, uint64_t threshold) {
  if (samples.size() < 2) return false;
  uint64_t base = samples[0].RSS, peak = base;
  for (size_t i = 1; i < samples.size(); i++) {
    uint64_t cur = samples[i].RSS;
    if (peak != 0 && cur < static_cast<uint64_t>(static_cast<double>(peak) * 0.9)) {
      base = peak = cur;
      continue;
    }
    peak = std::max(peak, cur);
    // peak and base are set together and peak then only rises, so the unsigned difference cannot
    // wrap. Returning at once means that a drop later in the window does not cancel growth already
    // seen.
    if (peak - base > threshold) return true;
  }
  return false;
}

bool checkShortTerm(const std::string& name, const std::vector<MemSample>& samples) {
  size_t n = samples.size();
  if (n < 2) {
    base::log::Debug("Short-term check skipped: not enough samples",
                     {{"name", name}, {"samples", n}});
    return false;
  }
  struct Window {
    size_t size;
    uint64_t threshold;
    const char* evaluated;
    const char* detected;
  } windows[] = {
      {5, kShortWindow5Threshold, "Short-term check: 10-minute window evaluated",
       "Short-term memory growth detected (10 min window)"},
      {10, kShortWindow10Threshold, "Short-term check: 20-minute window evaluated",
       "Short-term memory growth detected (20 min window)"},
  };
  for (const auto& w : windows) {
    // The windows are in rising order of size, so when one does not fit, the rest do not either.
    // With 5 to 9 samples just the first is checked.
    if (n < w.size) break;
    std::vector<MemSample> window(samples.end() - static_cast<std::ptrdiff_t>(w.size),
                                  samples.end());
    bool leak = isStableGrowth(window, w.threshold);
    base::log::Debug(w.evaluated, {{"name", name},
                                   {"window_samples", w.size},
                                   {"threshold_bytes", w.threshold},
                                   {"leak_detected", leak}});
    if (leak) {
      base::log::Info(w.detected, {{"name", name}, {"growth_bytes", Growth(window)}});
      return true;
    }
  }
  return false;
}

bool checkLongTerm(const std::string& name, const std::vector<MemSample>& hourly) {
  if (hourly.size() < 5) {
    base::log::Debug("Long-term check skipped: not enough hourly samples",
                     {{"name", name}, {"hourly_samples", hourly.size()}});
    return false;
  }
  std::vector<MemSample> window(hourly.end() - 5, hourly.end());
  // The first interval that falls short ends the check, however large the total growth is. The
  // samples 1000, 1040, 1080, 1120, 1150 grow by 15 % overall, but the last step is 30 / 1120,
  // about 2.7 %, so the result is false.
  for (int i = 1; i <= 4; i++) {
    uint64_t prev = window[static_cast<size_t>(i - 1)].RSS,
             cur = window[static_cast<size_t>(i)].RSS;
    // A zero here would make the ratio below infinite for a growing process, and the interval
    // would pass as growth.
    if (prev == 0) {
      base::log::Warn("Skipping long-term check interval: previous RSS sample is zero",
                      {{"name", name}, {"interval", i}});
      return false;
    }
    // This also keeps the unsigned cur - prev below from wrapping.
    if (cur <= prev) {
      base::log::Debug("Long-term check interval failed: memory did not grow",
                       {{"name", name}, {"interval", i}, {"rss_prev", prev}, {"rss_curr", cur}});
      return false;
    }
    double ratio = static_cast<double>(cur - prev) / static_cast<double>(prev);
    base::log::Debug("Long-term check interval evaluated",
                     {{"name", name},
                      {"interval", i},
                      {"rss_prev", prev},
                      {"rss_curr", cur},
                      {"growth_ratio", ratio},
                      {"threshold_ratio", kLongTermRatio},
                      {"above_threshold", ratio > kLongTermRatio}});
    if (ratio <= kLongTermRatio) {
      base::log::Debug("Long-term check interval failed: growth below threshold",
                       {{"name", name},
                        {"interval", i},
                        {"growth_ratio", ratio},
                        {"threshold_ratio", kLongTermRatio}});
      return false;
    }
  }
  base::log::Info(
      "Long-term memory leak detected: >3% growth per hour for 5 consecutive hours",
      {{"name", name}, {"rss_start", window.front().RSS}, {"rss_end", window.back().RSS}});
  return true;
}

MemoryMonitor::MemoryMonitor(std::weak_ptr<MonitoredProcess> p,
                             std::shared_ptr<const MonitoringConfig> c, const MonitorEnv& e)
    : proc(std::move(p)), config(std::move(c)), env(e) {}

void MemoryMonitor::Start() {
  startTime = lastHourly = env.clock->Now();
  // The handler holds a weak reference because the monitor owns the ticker; a strong one would
  // make the two keep each other alive.
  std::weak_ptr<MemoryMonitor> weak = weak_from_this();
  stopCh = Ticker::Start(
      *env.loop, env.timings.MemoryTick,
      [weak](Ticker::SteadyTime t) {
        auto self = weak.lock();
        return self && self->tick(t);
      },
      env.clock);
}

void MemoryMonitor::Stop() {
  if (stopCh) stopCh->Stop();
}

// A missing process, pid or value gives none, and tick then adds nothing. A failed reading is
// therefore a gap in the list, not a zero that would look like a drop, and neighbouring samples
// may lie more than one period apart.
std::optional<MemSample> MemoryMonitor::collectSample(const std::string& name) const {
  auto p = proc.lock();
  auto pid = p ? p->GetPID() : std::nullopt;
  if (!pid) return std::nullopt;
  auto rss = readAnonRSS(*pid, env.read);
  if (!rss) return std::nullopt;
  base::log::Debug("Memory sample collected", {{"name", name}, {"rss_anon_bytes", *rss}});
  return MemSample{*rss, base::Time::Now(*env.clock)};
}

bool MemoryMonitor::tick(std::chrono::steady_clock::time_point t) {
  auto p = proc.lock();
  if (!p) return false;
  std::string name = p->ProcessName();
  const Timings& tm = env.timings;
  // Time counts from the ticker's own start (the first tick is one period
  // after it), so a late handler does not open the checks early.
  if (tickCount == 0)
    startTime = lastHourly =
        t - std::chrono::duration_cast<Ticker::SteadyTime::duration>(tm.MemoryTick);
  auto elapsed = t - startTime;
  tickCount++;
  if (config->EnableShortTermCheck) {
    if (auto s = collectSample(name)) {
      samples.push_back(*s);
      if (samples.size() > kShortTermKeep) samples.erase(samples.begin());
    }
    // tickCount is already raised, so the first tick is number 1 with one period elapsed. With the
    // defaults, 1320 s are reached at tick 11, but the first multiple of ten after that is 20, so
    // the first check runs after 2400 s and then every 1200 s.
    if (elapsed >= tm.ShortTermMinElapsed && tickCount % 10 == 0) {
      base::log::Debug(
          "Running short-term memory check",
          {{"name", name}, {"samples", samples.size()}, {"elapsed", Seconds(elapsed)}});
      if (checkShortTerm(name, samples)) {
        restart("short-term", samples);
        // Leaves before the long-term check, so one tick asks for at most one restart.
        return false;
      }
      base::log::Debug("Short-term memory check completed: leak not detected",
                       {{"name", name}, {"samples", samples.size()}});
    }
  }
  if (config->EnableLongTermCheck && t - lastHourly >= tm.HourlySample) {
    if (auto s = collectSample(name)) {
      hourlySamples.push_back(*s);
      // Moves on only after a successful reading, so a failed one is tried again at the next tick
      // and not an hour later. With the defaults the fifth sample, and with it the first check,
      // comes five hours into the run at the earliest.
      lastHourly = t;
      if (hourlySamples.size() >= 5) {
        base::log::Debug("Running long-term memory check",
                         {{"name", name},
                          {"hourly_samples", hourlySamples.size()},
                          {"elapsed", Seconds(elapsed)}});
        if (checkLongTerm(name, hourlySamples)) {
          restart("long-term", hourlySamples);
          return false;
        }
        base::log::Debug("Long-term memory check completed: leak not detected",
                         {{"name", name}, {"hourly_samples", hourlySamples.size()}});
      }
    }
  }
  return true;
}

void MemoryMonitor::restart(const char* kind, const std::vector<MemSample>& list) {
  // The figures span the whole list handed in, which may be longer than the window that fired.
  // They are zero for fewer than two samples.
  uint64_t first = list.size() >= 2 ? list.front().RSS : 0;
  uint64_t last = list.size() >= 2 ? list.back().RSS : 0;
  int64_t growth = static_cast<int64_t>(last - first);
  auto p = proc.lock();
  std::string name = p ? p->ProcessName() : std::string();
  base::log::Warn(fmt::format("Memory leak detected ({}): restarting process", kind),
                  {{"name", name},
                   {"rss_first_bytes", first},
                   {"rss_last_bytes", last},
                   {"growth_bytes", growth}});
  RequestRestart(
      proc,
      fmt::format("Restarting due to memory leak ({}): rss_start={} bytes, rss_last={} bytes, "
                  "growth={} bytes",
                  kind, first, last, growth));
}

}  // namespace ffrule::ffmonitor
