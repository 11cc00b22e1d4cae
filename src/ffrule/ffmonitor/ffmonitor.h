// The monitor set of one stream (ProcessMonitors): at most one memory,
// progress and activeness monitor of its current run, chosen by the
// description's monitoring switches. Loop only: the stream's core calls
// Start and Stop on the stream's loop, each checked (FFV_LOOP_ONLY) in the
// debug builds; not thread-safe.
#pragma once
#include <array>
#include <cstddef>
#include <memory>

#include "ffrule/ffmonitor/activeness_monitor.h"
#include "ffrule/ffmonitor/config.h"
#include "ffrule/ffmonitor/memory_monitor.h"
#include "ffrule/ffmonitor/monitored_process.h"
#include "ffrule/ffmonitor/progress_monitor.h"

namespace ffrule::ffmonitor {

class ProcessMonitors {
 public:
  // An empty set; it keeps only a weak reference to the stream. Its
  // monitors tick on the loop of `env` (the stream's).
  static std::unique_ptr<ProcessMonitors> NewProcessMonitors(std::weak_ptr<MonitoredProcess> proc,
                                                             const MonitorEnv& env);

  // Starts the monitors that `config` switches on (none for null), each
  // replacing a running one of its kind; a kind switched off keeps running.
  void Start(const std::shared_ptr<const MonitoringConfig>& config);
  // Stops every monitor of the set; never blocks.
  void Stop();

  // The kinds of monitor, each one line of the table in ffmonitor.cpp that
  // Start and Stop walk: a new kind is a new name here and a new line there.
  enum Kind : size_t { kMemory, kProgress, kActiveness, kKinds };
  bool Has(Kind kind) const { return running_[kind] != nullptr; }
  bool HasMemoryMonitor() const { return Has(kMemory); }
  bool HasProgressMonitor() const { return Has(kProgress); }
  bool HasActivenessMonitor() const { return Has(kActiveness); }

 private:
  ProcessMonitors(std::weak_ptr<MonitoredProcess> p, const MonitorEnv& e)
      : proc(std::move(p)), env(e) {}

  const std::weak_ptr<MonitoredProcess> proc;
  const MonitorEnv env;
  // The running monitor of each kind, or null.
  std::array<std::shared_ptr<void>, kKinds> running_;
};

}  // namespace ffrule::ffmonitor
