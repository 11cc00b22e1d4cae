/*
 * Starts and stops a stream's monitors through one table, whose rows say when a configuration
 * wants a kind, how one is made and started, and how it is stopped. Start walks the rows in order
 * and keeps the new monitor in the slot with the row's index; Stop walks the same order and
 * empties the slots. The slots hold untyped pointers, so a slot may be stopped only through the
 * row that filled it.
 */
#include "ffrule/ffmonitor/ffmonitor.h"

#include <iterator>

#include "ffrule/runtime/runtime.h"

namespace ffrule::ffmonitor {

namespace {

using ConfigPtr = std::shared_ptr<const MonitoringConfig>;

// One kind of monitor: whether a configuration switches it on, how one is
// made and started for a run, and how it is stopped.
struct MonitorKind {
  bool (*wanted)(const MonitoringConfig& config);
  // The shared_ptr<void> still carries the deleter of the real type, so clearing a slot destroys
  // the monitor correctly.
  std::shared_ptr<void> (*start)(const std::weak_ptr<MonitoredProcess>& proc,
                                 const ConfigPtr& config, const MonitorEnv& env);
  void (*stop)(void* monitor);
};

template <typename M>
std::shared_ptr<void> Started(std::shared_ptr<M> m) {
  m->Start();
  return m;
}

// In the order of ProcessMonitors::Kind: the order they start and stop in.
constexpr MonitorKind kMonitorKinds[] = {
    {
        [](const MonitoringConfig& c) { return c.EnableShortTermCheck || c.EnableLongTermCheck; },
        [](const std::weak_ptr<MonitoredProcess>& proc, const ConfigPtr& config,
           const MonitorEnv& env) {
          return Started(std::make_shared<MemoryMonitor>(proc, config, env));
        },
        [](void* m) { static_cast<MemoryMonitor*>(m)->Stop(); },
    },
    {
        [](const MonitoringConfig& c) { return c.Progress.has_value(); },
        [](const std::weak_ptr<MonitoredProcess>& proc, const ConfigPtr& config,
           const MonitorEnv& env) {
          return Started(std::make_shared<ProgressMonitor>(proc, *config->Progress, env));
        },
        [](void* m) { static_cast<ProgressMonitor*>(m)->stop(); },
    },
    {
        [](const MonitoringConfig& c) { return c.EnableActivenessCheck; },
        [](const std::weak_ptr<MonitoredProcess>& proc, const ConfigPtr&, const MonitorEnv& env) {
          return Started(std::make_shared<ActivenessMonitor>(proc, env));
        },
        [](void* m) { static_cast<ActivenessMonitor*>(m)->Stop(); },
    },
};
// Catches a new kind without a row, or the reverse. It does not catch rows in the wrong order.
static_assert(std::size(kMonitorKinds) == ProcessMonitors::kKinds);

}  // namespace

std::unique_ptr<ProcessMonitors> ProcessMonitors::NewProcessMonitors(
    std::weak_ptr<MonitoredProcess> proc, const MonitorEnv& env) {
  return std::unique_ptr<ProcessMonitors>(new ProcessMonitors(std::move(proc), env));
}

void ProcessMonitors::Start(const ConfigPtr& config) {
  FFV_LOOP_ONLY(*env.loop);
  if (!config) return;
  for (size_t k = 0; k < kKinds; k++) {
    const auto& kind = kMonitorKinds[k];
    if (!kind.wanted(*config)) continue;
    auto& running = running_[k];
    // Stopped explicitly before the slot is overwritten, so the old monitor is not left to the
    // release of its last reference.
    if (running) kind.stop(running.get());
    running = kind.start(proc, config, env);
  }
}

void ProcessMonitors::Stop() {
  FFV_LOOP_ONLY(*env.loop);
  for (size_t k = 0; k < kKinds; k++) {
    // The move empties the slot first, so a second Stop finds nothing to do.
    if (auto running = std::move(running_[k])) kMonitorKinds[k].stop(running.get());
  }
}

}  // namespace ffrule::ffmonitor
