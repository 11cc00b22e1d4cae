/*
 * Maps a stream's description and process state to and from JSON, and builds the command for a
 * run. makeStartComand takes the program and arguments from the profile, adds the progress
 * switches and looks the executable up. A failed lookup does not fail the build: it travels in
 * LookErr, which StringWOPath reads to decide whether the program belongs in the text. Prepare and
 * PrepareToDelete tie the description's values to the port pool.
 */
#include "ffrule/ffprocess/procdesc.h"

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/log.h"
#include "ffrule/autoinput/autoinput.h"
#include "ffrule/ffprocess/child.h"
#include "ffrule/ffprofile/ffprofile.h"

namespace ffrule::ffprocess {

namespace {

// The white space of the profile splitter's words (RE2's \s).
bool HasSpace(const std::string& arg) {
  return arg.find_first_of(" \t\n\f\r") != std::string::npos;
}

// Adds quotes but escapes nothing, which is why CheckRemoteArgs has to reject some arguments
// beforehand.
void AppendArg(std::string& out, const std::string& arg) {
  if (HasSpace(arg)) {
    out += '"';
    out += arg;
    out += '"';
  } else {
    out += arg;
  }
}

}  // namespace

FFV_JSON_RECORD(ProcDesc, ("process", "ProcDesc"), (Id, "id"), (Name, "name"), (Group, "group"),
                (Profile, "profile"), (VV, "variables_value"), (IsActive, "is_active"),
                (RestartTime, "restart_time"), (RestartLimit, "restart_limit"),
                (ServerId, "server_id"), (Actions, "actions"), (Triggers, "triggers"),
                (Monitoring, "monitoring"),
                (IsDirectProfile, "is_direct_profile", base::json::kOmitEmpty),
                (DirectCommand, "direct_command", base::json::kOmitEmpty))
FFV_JSON_READER(ProcDesc)

// The stored record with a running stream's own flag in place of IsActive.
void ProcDesc::WriteJson(base::JsonWriter& w, bool is_active) const {
  w.BeginObject();
  base::json::WriteMembers<ProcDesc, &ProcDesc::IsActive>(w, *this, [&] { w.Bool(is_active); });
  w.EndObject();
}

FFV_JSON_RECORD(ProcessState, ("state", "ProcessState"), (PID, "pid"), (GPU, "gpu"), (CPU, "cpu"),
                (RSS, "rss"), (VMS, "vms"), (Uptime, "uptime"))
FFV_JSON_CODEC(ProcessState)

std::string StringWOPath(const Command& cmd) {
  std::string out;
  // For the arguments ffmpeg, -i and "a b", the result is ` -i "a b"` with its leading blank, or
  // `ffmpeg -i "a b"` when LookErr is set.
  for (size_t i = cmd.LookErr ? 0 : 1; i < cmd.Args.size(); i++) {
    if (i > 0 || !cmd.LookErr) out += ' ';
    AppendArg(out, cmd.Args[i]);
  }
  return out;
}

base::Error CheckRemoteArgs(const Command& cmd) {
  for (const auto& arg : cmd.Args) {
    // Either character alone is accepted: an argument with a quote but no white space is written
    // unchanged.
    if (HasSpace(arg) && arg.find('"') != std::string::npos) {
      return base::Errorf(
          "argument [{}] holds both white space and a double quote and cannot be sent to a child "
          "server",
          arg);
    }
  }
  return {};
}

// Nothing is quoted here, so an argument holding a blank can no longer be told from two arguments.
std::string JoinArgs(const Command& cmd) {
  std::string out;
  for (size_t i = 0; i < cmd.Args.size(); i++) {
    if (i) out += ' ';
    out += cmd.Args[i];
  }
  return out;
}

base::Error ProcDesc::Prepare(autoinput::PortPool& ports) {
  // The fixed ports are handled first, so the pool knows them before the automatic values are
  // filled.
  if (auto e = VV.CheckVars(ports)) base::log::Error("prepare process description", {{"error", e}});
  return VV.SetAutoVars(ports);
}

void ProcDesc::PrepareToDelete(autoinput::PortPool& ports) const {
  // Values are handed over without a filter here, whether or not they hold an automatic port.
  for (const auto& v : VV.Values) ports.UnSetAutoVar(v.Value);
}

base::Result<Command> ProcDesc::makeStartComand(const ffprofile::ProfileStore& profiles) const {
  auto made = profiles.MakeStartComand(Profile, VV);
  if (!made) return {{}, base::Error::New("try to start process whithout profile")};
  auto [start, err] = std::move(*made);
  if (err) return {{}, err};
  Command cmd;
  cmd.Program = start.Program;
  // The program takes index 0, which StringWOPath relies on when it skips the first argument.
  cmd.Args.push_back(start.Program);
  cmd.Args.insert(cmd.Args.end(), start.Args.begin(), start.Args.end());
  if (Monitoring && Monitoring->Progress) {
    // In ffmpeg these switches write progress reports to standard output, one per second. They
    // follow the profile's own arguments, and a null Monitoring adds none.
    for (const char* a : {"-progress", "pipe:1", "-stats_period", "1"}) cmd.Args.emplace_back(a);
  }
  // The lookup error is stored, not returned, so the caller still gets a complete argument list.
  auto [path, look] = LookPath(cmd.Program);
  cmd.Path = path;
  cmd.LookErr = look;
  return {std::move(cmd), {}};
}

int64_t ProcDesc::getApplicationId(const ffprofile::ProfileStore& profiles) const {
  auto profile = profiles.CopyProfile(Profile);
  // A missing profile and a profile without an alternative application give the same 0.
  if (!profile || !profile->Application) return 0;
  return *profile->Application;
}

ProcDesc MakeCMDProcessDesc(const std::string& name, int64_t profile_id) {
  ProcDesc d;
  d.Name = name;
  d.Profile = profile_id;
  d.IsActive = true;
  return d;
}

ProcessState NillState() {
  ProcessState s;
  s.Uptime.assign(1, '-');
  return s;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  // The cast drops the fraction, so 3725.9 seconds gives 3725 and the text "1:02:05"; 100 hours
  // gives "100:00:00".
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("{}:{:02d}:{:02d}", secs / 3600, (secs / 60) % 60, secs % 60);
}

}  // namespace ffrule::ffprocess
