#include "ffrule/ffprocess/procdesc.h"

#include <fmt/format.h>

#include "base/log.h"
#include "ffrule/autoinput/autoinput.h"
#include "ffrule/ffprocess/child.h"
#include "ffrule/ffprofile/ffprofile.h"

namespace ffrule::ffprocess {

std::string StringWOPath(const Command& cmd) {
  std::string out;
  if (cmd.LookErr) return JoinArgs(cmd);
  for (size_t i = 1; i < cmd.Args.size(); i++) out += " " + cmd.Args[i];
  return out;
}

std::string JoinArgs(const Command& cmd) {
  std::string out;
  for (size_t i = 0; i < cmd.Args.size(); i++) {
    if (i) out += ' ';
    out += cmd.Args[i];
  }
  return out;
}

base::Error ProcDesc::Prepare(autoinput::PortPool& ports) {
  if (auto e = VV.CheckVars(ports)) base::log::Error("prepare process description", {{"error", e}});
  return VV.SetAutoVars(ports);
}

void ProcDesc::PrepareToDelete(autoinput::PortPool& ports) const {
  for (const auto& v : VV.Values) ports.UnSetAutoVar(v.Value);
}

base::Result<Command> ProcDesc::makeStartComand(const ffprofile::ProfileStore& profiles) const {
  auto made = profiles.MakeStartComand(Profile, VV);
  if (!made) return {{}, base::Error::New("try to start process whithout profile")};
  auto [start, err] = std::move(*made);
  if (err) return {{}, err};
  Command cmd;
  cmd.Program = start.Program;
  cmd.Args.push_back(start.Program);
  cmd.Args.insert(cmd.Args.end(), start.Args.begin(), start.Args.end());
  if (Monitoring && Monitoring->Progress) {
    for (const char* a : {"-progress", "pipe:1", "-stats_period", "1"}) cmd.Args.emplace_back(a);
  }
  auto [path, look] = LookPath(cmd.Program);
  cmd.Path = path;
  cmd.LookErr = look;
  return {std::move(cmd), {}};
}

int64_t ProcDesc::getApplicationId(const ffprofile::ProfileStore& profiles) const {
  auto profile = profiles.CopyProfile(Profile);
  if (!profile || !profile->Application) return 0;
  return *profile->Application;
}

void WriteJsonValue(base::JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.Null();
      break;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      w.Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      w.Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      w.Double(v.get_double());
      break;
    case boost::json::kind::string:
      w.String(v.get_string());
      break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteJsonValue(w, e);
      w.EndArray();
      break;
    case boost::json::kind::object:
      w.BeginObject();
      for (const auto& m : v.get_object()) {
        w.DynamicKey(m.key());
        WriteJsonValue(w, m.value());
      }
      w.EndObject();
      break;
  }
}

void ProcDesc::WriteJson(base::JsonWriter& w, bool is_active) const {
  w.BeginObject();
  w.Field("id", Id);
  w.Field("name", Name);
  w.Field("group", Group);
  w.Field("profile", Profile);
  w.Key("variables_value");
  VV.WriteJson(w);
  w.Field("is_active", is_active);
  w.Field("restart_time", RestartTime);
  w.Field("restart_limit", RestartLimit);
  w.Field("server_id", ServerId);
  w.Key("actions");
  if (Actions) {
    Actions->WriteJson(w);
  } else {
    w.Null();
  }
  w.Key("triggers");
  if (Triggers) {
    Triggers->WriteJson(w);
  } else {
    w.Null();
  }
  w.Key("monitoring");
  if (Monitoring) {
    Monitoring->WriteJson(w);
  } else {
    w.Null();
  }
  if (IsDirectProfile) w.Field("is_direct_profile", true);
  if (!DirectCommand.empty()) w.Field("direct_command", DirectCommand);
  w.EndObject();
}

base::Error ProcDesc::FromJson(const boost::json::value& v, ProcDesc& out) {
  out = ProcDesc{};
  if (!v.is_object()) return base::JsonTypeError(v, "process", "ProcDesc");
  base::JsonReader r(v.as_object());
  if (auto e = r.Get("id", out.Id)) return e;
  if (auto e = r.Get("name", out.Name)) return e;
  if (auto e = r.Get("group", out.Group)) return e;
  if (auto e = r.Get("profile", out.Profile)) return e;
  if (const auto* vv = r.Find("variables_value")) {
    if (auto e = ffprofile::variables::VariablesValueMap::FromJson(*vv, out.VV)) return e;
  }
  if (auto e = r.Get("is_active", out.IsActive)) return e;
  if (auto e = r.Get("restart_time", out.RestartTime)) return e;
  if (auto e = r.Get("restart_limit", out.RestartLimit)) return e;
  if (auto e = r.Get("server_id", out.ServerId)) return e;
  if (const auto* f = r.Find("actions"); f && !f->is_null()) {
    planner::ProcessActions a;
    if (auto e = planner::ProcessActions::FromJson(*f, a)) return e;
    out.Actions = std::make_shared<const planner::ProcessActions>(std::move(a));
  }
  if (const auto* f = r.Find("triggers"); f && !f->is_null()) {
    triggers::StreamTriggersDesc t;
    if (auto e = triggers::StreamTriggersDesc::FromJson(*f, t)) return e;
    out.Triggers = std::move(t);
  }
  if (const auto* f = r.Find("monitoring"); f && !f->is_null()) {
    ffmonitor::MonitoringConfig m;
    if (auto e = ffmonitor::MonitoringConfig::FromJson(*f, m)) return e;
    out.Monitoring = std::make_shared<const ffmonitor::MonitoringConfig>(m);
  }
  if (auto e = r.Get("is_direct_profile", out.IsDirectProfile)) return e;
  return r.Get("direct_command", out.DirectCommand);
}

ProcDesc MakeCMDProcessDesc(const std::string& name, int64_t profile_id) {
  ProcDesc d;
  d.Name = name;
  d.Profile = profile_id;
  d.IsActive = true;
  return d;
}

void ProcessState::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("pid", PID);
  w.Field("gpu", GPU);
  w.Field("cpu", CPU);
  w.Field("rss", RSS);
  w.Field("vms", VMS);
  w.Field("uptime", Uptime);
  w.EndObject();
}

base::Error ProcessState::FromJson(const boost::json::value& v, ProcessState& out) {
  out = ProcessState{};
  if (!v.is_object()) return base::JsonTypeError(v, "state", "ProcessState");
  base::JsonReader r(v.as_object());
  int64_t rss = 0, vms = 0;
  if (auto e = r.Get("pid", out.PID)) return e;
  if (auto e = r.Get("gpu", out.GPU)) return e;
  if (auto e = r.Get("cpu", out.CPU)) return e;
  if (auto e = r.Get("rss", rss)) return e;
  if (auto e = r.Get("vms", vms)) return e;
  out.RSS = static_cast<uint64_t>(rss);
  out.VMS = static_cast<uint64_t>(vms);
  return r.Get("uptime", out.Uptime);
}

ProcessState NillState() {
  ProcessState s;
  s.Uptime.assign(1, '-');
  return s;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("{}:{:02d}:{:02d}", secs / 3600, (secs / 60) % 60, secs % 60);
}

}  // namespace ffrule::ffprocess
