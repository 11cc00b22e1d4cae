#include "ffrule/ffmonitor/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace ffrule::ffmonitor {

void ProgressMonitoringConfig::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("enable_total_size_check", EnableTotalSizeCheck);
  w.Field("enable_speed_check", EnableSpeedCheck);
  w.EndObject();
}

base::Error ProgressMonitoringConfig::FromJson(const boost::json::value& v,
                                               ProgressMonitoringConfig& out) {
  out = ProgressMonitoringConfig{};
  if (!v.is_object()) return base::JsonTypeError(v, "progress", "ProgressMonitoringConfig");
  base::JsonReader r(v.as_object());
  if (auto e = r.Get("enable_total_size_check", out.EnableTotalSizeCheck)) return e;
  return r.Get("enable_speed_check", out.EnableSpeedCheck);
}

void MonitoringConfig::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  if (Progress) {
    w.Key("progress");
    Progress->WriteJson(w);
  }
  w.Field("enable_short_term_check", EnableShortTermCheck);
  w.Field("enable_long_term_check", EnableLongTermCheck);
  w.Field("enable_activeness_check", EnableActivenessCheck);
  w.EndObject();
}

base::Error MonitoringConfig::FromJson(const boost::json::value& v, MonitoringConfig& out) {
  out = MonitoringConfig{};
  if (!v.is_object()) return base::JsonTypeError(v, "monitoring", "MonitoringConfig");
  base::JsonReader r(v.as_object());
  if (const auto* p = r.Find("progress"); p && !p->is_null()) {
    ProgressMonitoringConfig pc;
    if (auto e = ProgressMonitoringConfig::FromJson(*p, pc)) return e;
    out.Progress = pc;
  }
  if (auto e = r.Get("enable_short_term_check", out.EnableShortTermCheck)) return e;
  if (auto e = r.Get("enable_long_term_check", out.EnableLongTermCheck)) return e;
  return r.Get("enable_activeness_check", out.EnableActivenessCheck);
}

base::Result<std::string> ReadProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, base::Errorf("open {}: {}", path, std::strerror(errno))};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {{}, base::Errorf("read {}: {}", path, std::strerror(errno))};
  return {ss.str(), {}};
}

}  // namespace ffrule::ffmonitor
