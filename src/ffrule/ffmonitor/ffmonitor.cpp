#include "ffrule/ffmonitor/ffmonitor.h"

#include "ffrule/runtime/runtime.h"

namespace ffrule::ffmonitor {

std::unique_ptr<ProcessMonitors> ProcessMonitors::NewProcessMonitors(
    std::weak_ptr<MonitoredProcess> proc, const MonitorEnv& env) {
  return std::unique_ptr<ProcessMonitors>(new ProcessMonitors(std::move(proc), env));
}

void ProcessMonitors::Start(const std::shared_ptr<const MonitoringConfig>& config) {
  FFV_LOOP_ONLY(*env.loop);
  startMemoryMonitor(config);
  startProgressMonitor(config);
  startActivenessMonitor(config);
}

void ProcessMonitors::Stop() {
  FFV_LOOP_ONLY(*env.loop);
  if (MemoryMonitor) {
    MemoryMonitor->Stop();
    MemoryMonitor.reset();
  }
  if (ProgressMonitor) {
    ProgressMonitor->stop();
    ProgressMonitor.reset();
  }
  if (ActivenessMonitor) {
    ActivenessMonitor->Stop();
    ActivenessMonitor.reset();
  }
}

void ProcessMonitors::startMemoryMonitor(const std::shared_ptr<const MonitoringConfig>& config) {
  if (!config || (!config->EnableShortTermCheck && !config->EnableLongTermCheck)) return;
  if (MemoryMonitor) MemoryMonitor->Stop();
  MemoryMonitor = std::make_shared<ffmonitor::MemoryMonitor>(proc, config, env);
  MemoryMonitor->Start();
}

void ProcessMonitors::startProgressMonitor(const std::shared_ptr<const MonitoringConfig>& config) {
  if (!config || !config->Progress) return;
  if (ProgressMonitor) ProgressMonitor->stop();
  ProgressMonitor = std::make_shared<ffmonitor::ProgressMonitor>(proc, *config->Progress, env);
  ProgressMonitor->Start();
}

void ProcessMonitors::startActivenessMonitor(
    const std::shared_ptr<const MonitoringConfig>& config) {
  if (!config || !config->EnableActivenessCheck) return;
  if (ActivenessMonitor) ActivenessMonitor->Stop();
  ActivenessMonitor = std::make_shared<ffmonitor::ActivenessMonitor>(proc, env);
  ActivenessMonitor->Start();
}

}  // namespace ffrule::ffmonitor
