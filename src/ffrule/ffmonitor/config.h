// The monitor switches of a stream description (MonitoringConfig), the
// monitors' timings and what they work with (MonitorEnv). Plain values.
#pragma once
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace boost::asio {
class io_context;
}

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
// scale them down in the engine they make.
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

// Reads a whole file under /proc; may be called from any thread.
using ProcFileReader = std::function<base::Result<std::string>(const std::string& path)>;
// The real reader.
base::Result<std::string> ReadProcFile(const std::string& path);

// What the monitors of a stream work with: the stream's loop (their ticks
// and restarts run there), the timings and the reader of /proc files (tests
// serve their own). A plain value.
struct MonitorEnv {
  boost::asio::io_context* loop = nullptr;
  Timings timings;
  ProcFileReader read = ReadProcFile;
  // The clock the monitors' ticks and samples are counted on.
  std::shared_ptr<base::Clock> clock = base::Clock::System();
};

}  // namespace ffrule::ffmonitor
