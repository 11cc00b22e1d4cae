/*
 * Ties the monitor switches to their JSON keys and supplies the default reader of /proc files.
 */
#include "ffrule/ffmonitor/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json_record.h"

namespace ffrule::ffmonitor {

FFV_JSON_RECORD(ProgressMonitoringConfig, ("progress", "ProgressMonitoringConfig"),
                (EnableTotalSizeCheck, "enable_total_size_check"),
                (EnableSpeedCheck, "enable_speed_check"))
FFV_JSON_CODEC(ProgressMonitoringConfig)

FFV_JSON_RECORD(MonitoringConfig, ("monitoring", "MonitoringConfig"),
                (Progress, "progress", base::json::kOmitEmpty),
                (EnableShortTermCheck, "enable_short_term_check"),
                (EnableLongTermCheck, "enable_long_term_check"),
                (EnableActivenessCheck, "enable_activeness_check"))
FFV_JSON_CODEC(MonitoringConfig)

base::Result<std::string> ReadProcFile(const std::string& path) {
  // Read as a stream up to its end, without asking for the size first: files under /proc commonly
  // report a size of zero.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, base::Errorf("open {}: {}", path, std::strerror(errno))};
  std::ostringstream ss;
  // With an empty file this sets the fail bit of ss, not of in, so the caller gets an empty string
  // and no error.
  ss << in.rdbuf();
  if (in.bad()) return {{}, base::Errorf("read {}: {}", path, std::strerror(errno))};
  return {ss.str(), {}};
}

}  // namespace ffrule::ffmonitor
