// The monitor switches of a stream description (MonitoringConfig) and the
// package's timings and /proc reader. The records are plain values; the
// timing and reader accessors are safe from any thread.
#pragma once
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace ffrule::ffmonitor {

struct ProgressMonitoringConfig {
  bool EnableTotalSizeCheck = false;
  bool EnableSpeedCheck = false;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, ProgressMonitoringConfig& out);
};

struct MonitoringConfig {
  std::optional<ProgressMonitoringConfig> Progress;  // left out of the JSON when none
  bool EnableShortTermCheck = false;
  bool EnableLongTermCheck = false;
  bool EnableActivenessCheck = false;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, MonitoringConfig& out);
};

// Every monitor timing, in one place. The product uses the defaults; tests
// scale them down with SetTimings before starting monitors.
struct Timings {
  std::chrono::nanoseconds MemoryTick = std::chrono::seconds(120);
  // The short-term checks begin once this much time has passed (and run
  // every tenth tick).
  std::chrono::nanoseconds ShortTermMinElapsed = std::chrono::seconds(1320);
  std::chrono::nanoseconds HourlySample = std::chrono::seconds(3600);
  std::chrono::nanoseconds ProgressTick = std::chrono::seconds(1);
  // The first part of a run that the progress monitor does not judge.
  std::chrono::nanoseconds ProgressWarmup = std::chrono::seconds(60);
  std::chrono::nanoseconds ActivenessTick = std::chrono::seconds(3600);
};
Timings GetTimings();
void SetTimings(const Timings& t);

// Reads a whole file under /proc; tests may replace it (nullptr restores the
// real reader). The reader may be called from any thread.
using ProcFileReader = std::function<base::Result<std::string>(const std::string& path)>;
void SetProcFileReader(ProcFileReader reader);
base::Result<std::string> ReadProcFile(const std::string& path);

}  // namespace ffrule::ffmonitor
