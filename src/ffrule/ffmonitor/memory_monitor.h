// The memory-growth monitor of one run: samples the child's anonymous
// resident memory on a ticker and restarts the stream when it grows steadily
// (short term: the last 5 or 10 samples; long term: 3 % an hour for five
// hourly samples). Loop only: started, stopped and ticking on the stream's
// loop (its ticker checks that); its lists are touched only by its ticks.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "ffrule/ffmonitor/config.h"
#include "ffrule/ffmonitor/monitored_process.h"

namespace ffrule::ffmonitor {

class Ticker;

struct MemSample {
  uint64_t RSS = 0;  // bytes
  base::Time Time;
};

class MemoryMonitor : public std::enable_shared_from_this<MemoryMonitor> {
 public:
  // Ticks on the stream's loop of `env`.
  MemoryMonitor(std::weak_ptr<MonitoredProcess> proc,
                std::shared_ptr<const MonitoringConfig> config, const MonitorEnv& env);
  void Start();
  // Raises the stop signal; does not wait for the ticker.
  void Stop();

 private:
  bool tick(std::chrono::steady_clock::time_point t);
  std::optional<MemSample> collectSample(const std::string& name) const;
  void restart(const char* kind, const std::vector<MemSample>& list);

  const std::weak_ptr<MonitoredProcess> proc;
  const std::shared_ptr<const MonitoringConfig> config;
  const MonitorEnv env;
  std::shared_ptr<Ticker> stopCh;
  // Touched only by the ticker's handler.
  std::chrono::steady_clock::time_point startTime;
  std::chrono::steady_clock::time_point lastHourly;
  int64_t tickCount = 0;
  std::vector<MemSample> samples;
  std::vector<MemSample> hourlySamples;
};

// The "RssAnon:" value of /proc/<pid>/status in bytes; none when unreadable.
std::optional<uint64_t> readAnonRSS(int pid, const ProcFileReader& read = ReadProcFile);
// Whether the values rise by more than `threshold` above a base that a drop
// of more than 10 % below the peak resets.
bool isStableGrowth(const std::vector<MemSample>& samples, uint64_t threshold);
// The checks over the newest 5 and 10 samples.
bool checkShortTerm(const std::string& name, const std::vector<MemSample>& samples);
// Growth of more than 3 % in each of the four intervals of the newest five
// hourly samples.
bool checkLongTerm(const std::string& name, const std::vector<MemSample>& hourly);

}  // namespace ffrule::ffmonitor
