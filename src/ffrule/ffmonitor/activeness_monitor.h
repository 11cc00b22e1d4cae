// The activeness monitor of one run: looks at the kernel's state letter of
// the child on a ticker and restarts the stream while the child is a zombie
// or in uninterruptible sleep. Loop only: started, stopped and ticking on
// the stream's loop (its ticker checks that); the restart posts to it.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "ffrule/ffmonitor/config.h"
#include "ffrule/ffmonitor/monitored_process.h"

namespace ffrule::ffmonitor {

class Ticker;

inline constexpr const char* stuckStates[] = {"Z", "D"};

class ActivenessMonitor : public std::enable_shared_from_this<ActivenessMonitor> {
 public:
  // Ticks on the stream's loop of `env`.
  ActivenessMonitor(std::weak_ptr<MonitoredProcess> proc, const MonitorEnv& env);
  // Starts the ticker; a second call does nothing.
  void Start();
  void Stop();

 private:
  void scanActiveness();

  const std::weak_ptr<MonitoredProcess> proc;
  const MonitorEnv env;
  bool started = false;
  std::shared_ptr<Ticker> stopCh;
};

// Whether the stream's child is in one of stuckStates; `pid` gets the pid read.
bool isProcessStuck(const MonitoredProcess& proc, int& pid,
                    const ProcFileReader& read = ReadProcFile);
// The state letter of a /proc/<pid>/stat text; "" when it has none.
std::string getProcessState(std::string_view stat);

}  // namespace ffrule::ffmonitor
