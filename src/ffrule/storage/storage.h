// The process table: every stream this instance knows, in one package-wide
// ordered list that owns the live records and their descriptions, with the
// stream id counter, the staggered start delays of a load, the default
// restart limit and the display records child servers report. Every function
// is safe from any thread. Lock order: the table's lock, then the reported
// records' mutex; a stream's own mutex is never taken under the table's lock.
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
#include "ffrule/ffprocess/ffproc.h"
#include "ffrule/ffprocess/procdesc.h"

namespace ffrule::storage {

struct Process {
  int64_t Id = 0;
  std::shared_ptr<ffprocess::FFproc> Ffproc;
};

// The list entry of a stream as the API, the pushes and parent servers see it.
struct DisplayProcess {
  int64_t Id = 0;
  int64_t ProfileId = 0;
  std::string Name;
  std::string Group;
  bool IsActive = false;
  int64_t ServerId = 0;
  std::optional<ffprocess::planner::NextCronDisplay> NextCron;  // null for none
  std::optional<triggers::StreamTriggersDesc> StreamTriggers;  // null for none
  std::optional<ffprocess::ProcessState> State;
  bool IsDirectProfile = false;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, DisplayProcess& out);
};

// A list written as JSON, null when none.
void WriteDisplayList(base::JsonWriter& w, const std::optional<std::vector<DisplayProcess>>& list);

// Adds a stream and queues its start when it is active; the id the
// description now carries. Fails with "prepare process description error:
// %s" or "add process error: %s"; a failed add keeps no port reserved.
base::Result<int64_t> AddProcess(std::shared_ptr<ffprocess::ProcDesc> desc);
// Replaces the stream `old_id` by `desc`. When the new stream cannot be
// added, the old one stays as it was and the error is returned.
base::Result<int64_t> UpdateProcess(std::shared_ptr<ffprocess::ProcDesc> desc, int64_t old_id);
// Stops and forgets the stream (its record ends its tasks after the stop).
void DeleteProcess(int64_t id);
void DeleteProcessByProfile(int64_t profile_id);
std::vector<int64_t> StopProcessByProfile(int64_t profile_id);
void StopProcess(int64_t id);
void StartProcess(int64_t id);
void RestartProcess(int64_t id);
std::shared_ptr<ffprocess::ProcDesc> GetProcess(int64_t id);
std::shared_ptr<ffprocess::ProcDesc> FindProcessByName(const std::string& name);
std::vector<std::shared_ptr<ffprocess::ProcDesc>> GetProcessDesc();
void UnsetProfile(int64_t profile_id);
void GlobalChangeProfile(int64_t old_profile_id, int64_t new_profile_id);
void DeleteServerFromProcess(int64_t id);
void SetMaxNextID(int64_t value);
void SetStartDelayStep(std::chrono::nanoseconds step);
void UnsetStartDelay();
void SetDefaultRestartLimit(int limit);
int GetDefaultRestartLimit();

// One record per stream in table order; none when the table is empty.
std::optional<std::vector<DisplayProcess>> GetProcessDisplayProcessList();
// The same list written straight as JSON (null when empty), without the
// copies: what the status routes answer.
void WriteDisplayProcessList(base::JsonWriter& w);
// How many streams the table holds.
size_t ProcessCount();
std::optional<DisplayProcess> GetStateById(int64_t id);

// Reported records of streams placed on child servers.
void SetRemoteDisplayProcess(int64_t id, std::optional<DisplayProcess> record);
void UnSetRemoteDisplayProcess(int64_t id);
void UpServer(int64_t server_id);
void ForgetServer(int64_t server_id);
// A child server's link is up again: queues a start of each of its active
// streams and returns their command texts, or an empty list when any lacks one.
std::vector<std::string> SetAliveServer(int64_t server_id);

// One line of the trigger-assignment list.
struct StreamTriggerListEl {
  int64_t Id = 0;
  std::string Name;
  bool Seted = false;
  void WriteJson(base::JsonWriter& w) const;
};
std::optional<std::vector<StreamTriggerListEl>> GetProcessTriggersList(int64_t trigger_id);
// Attach or detach a trigger on a stream; "process with id %d not found".
base::Error SetProcessTrigger(int64_t trigger_id, int64_t stream_id);
base::Error UnSetProcessTrigger(int64_t trigger_id, int64_t stream_id);
// Detaches a deleted custom trigger from every stream with a live set.
void OnDeleteTrigger(int64_t trigger_id);

// The live record of the first entry with the id, or nullptr.
std::shared_ptr<ffprocess::FFproc> GetFFproc(int64_t id);

// Deletes every stream, waits until their records have ended, and resets
// counters and settings (tests only; not from a loop thread).
void ResetForTest();

}  // namespace ffrule::storage
