// The progress monitor of one run: reads the speed and output size that
// ffmpeg's progress report (and statistics lines) carry, and restarts the
// stream when the speed stays at zero or the size stops growing for 60
// consecutive ticks. Loop only: the stream's messages reach it, its ticker
// fires, and it is started and stopped on the stream's loop, so what it
// parsed and what it counts are plain loop state; each entry checks that
// (FFV_LOOP_ONLY) in the debug builds.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "ffrule/ffmonitor/config.h"
#include "ffrule/ffmonitor/monitored_process.h"
#include "ffrule/ffmsg/ffmsg.h"

namespace ffrule::ffmonitor {

class Ticker;

class ProgressMonitor : public std::enable_shared_from_this<ProgressMonitor> {
 public:
  static constexpr int kReportsToRestart = 60;

  // Ticks on the stream's loop of `env`.
  ProgressMonitor(std::weak_ptr<MonitoredProcess> proc, const ProgressMonitoringConfig& config,
                  const MonitorEnv& env);
  // Subscribes to the stream's messages and starts the ticker.
  void Start();
  // Unsubscribes and raises the stop signal; does not wait.
  void stop();
  // The subscriber: stores the values of an output line.
  void consumeLogMessage(const ffmsg::LogMsg& msg);

 private:
  bool tick(std::chrono::steady_clock::time_point t);

  const std::weak_ptr<MonitoredProcess> proc;
  const MonitorEnv env;
  std::shared_ptr<Ticker> stopCh;
  std::function<void()> stopReadLogs;  // set by Start, used by stop (queue task)
  std::chrono::steady_clock::time_point startTime;
  // The last values an output line carried.
  uint64_t progressTotalSize = 0;
  bool totalSizeReceived = false;
  double progressSpeed = 0;
  bool speedReceived = false;
  const bool enableTotalSizeCheck;
  const bool enableSpeedCheck;
  // What the ticks counted.
  int zeroSpeed = 0;
  int stall = 0;
  std::optional<uint64_t> prevSize;
};

// The value of the first "total_size=" of a line.
std::optional<uint64_t> parseTotalSize(std::string_view line);
// The value of the first "speed=" of a line ("1.02x" gives 1.02; "N/A" none).
std::optional<double> parseSpeed(std::string_view line);

}  // namespace ffrule::ffmonitor
