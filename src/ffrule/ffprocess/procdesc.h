// A stream's stored description (ProcDesc) with its JSON form, the build of
// a run's command from it, and the live state of a local child
// (ProcessState). Plain values. Once a stream is added its description is
// shared as a const record: a change makes a new record and replaces it whole,
// so readers on any thread encode the record they hold without a lock.
#pragma once
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "ffrule/ffmonitor/config.h"
#include "ffrule/ffprocess/planner/planner.h"
#include "ffrule/ffprofile/variables/variables.h"
#include "ffrule/triggers/triggers.h"

namespace ffrule::autoinput {
class PortPool;
}
namespace ffrule::ffprofile {
class ProfileStore;
}

namespace ffrule::ffprocess {

// The command of one run.
struct Command {
  std::string Program;                    // as built: a path or a bare name
  std::vector<std::string> Args;          // the program first, then its arguments
  base::Error LookErr;                    // the program could not be found when built
  std::string Path;                       // the executable found (empty with LookErr)
  std::chrono::nanoseconds WaitDelay{0};  // bound on pipes held after the exit
};

// The text sent to a child server for `cmd`: with LookErr every argument
// including the program, joined by blanks; otherwise each argument after the
// program preceded by one blank. An argument holding white space is written
// between double quotes, so that the child's splitter makes it one argument
// again; texts without such arguments are the plain joins.
std::string StringWOPath(const Command& cmd);
// Whether StringWOPath carries every argument whole: one that holds both
// white space and a double quote cannot be written so that the child splits
// it back; the error names it.
base::Error CheckRemoteArgs(const Command& cmd);
// Every argument, the program first, joined by single blanks.
std::string JoinArgs(const Command& cmd);

struct ProcDesc {
  int64_t Id = 0;
  std::string Name;
  std::string Group;
  int64_t Profile = 0;
  ffprofile::variables::VariablesValueMap VV;
  bool IsActive = false;  // as stored; a running stream keeps its own (FFproc)
  int RestartTime = 0;
  int RestartLimit = 0;
  int64_t ServerId = 0;
  // The planned actions and the monitor switches (null for none); never
  // changed in place: a change replaces the record.
  std::shared_ptr<const planner::ProcessActions> Actions;
  // The attached trigger ids (null for none); changed by SetTrigger and
  // UnSetTrigger of the stream, on its loop.
  std::optional<triggers::StreamTriggersDesc> Triggers;
  std::shared_ptr<const ffmonitor::MonitoringConfig> Monitoring;
  bool IsDirectProfile = false;
  std::string DirectCommand;

  // Re-reserves the fixed input ports in `ports` (a failure is only logged)
  // and fills the automatic values from it; the error of the automatic values.
  base::Error Prepare(autoinput::PortPool& ports);
  // Releases in `ports` the automatic ports held by the values.
  void PrepareToDelete(autoinput::PortPool& ports) const;
  // The command of a run from `profiles`; "try to start process whithout
  // profile" when the profile does not exist, else the profile builder's error.
  base::Result<Command> makeStartComand(const ffprofile::ProfileStore& profiles) const;
  void SetProfile(int64_t id) { Profile = id; }
  void UnsetProfile() { Profile = 0; }
  // The profile's alternative application id, 0 when none.
  int64_t getApplicationId(const ffprofile::ProfileStore& profiles) const;

  void WriteJson(base::JsonWriter& w) const { WriteJson(w, IsActive); }
  // The same with `is_active` in place of the stored flag (a live stream's).
  void WriteJson(base::JsonWriter& w, bool is_active) const;
  static base::Error FromJson(const boost::json::value& v, ProcDesc& out);
};

// A description for a command sent by a parent server.
ProcDesc MakeCMDProcessDesc(const std::string& name, int64_t profile_id);

struct ProcessState {
  int PID = 0;
  int64_t GPU = 0;
  double CPU = 0;
  uint64_t RSS = 0;
  uint64_t VMS = 0;
  std::string Uptime;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, ProcessState& out);
};

// Every number 0 and uptime "-": a stream on an unreachable child server.
ProcessState NillState();

// "%d:%02d:%02d" of whole hours, minutes and seconds (hours unbounded).
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace ffrule::ffprocess
