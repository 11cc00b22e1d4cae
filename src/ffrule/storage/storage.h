// The process table: every stream this instance knows, in one ordered list
// that owns the live records, with the stream id counter, the staggered
// start delays of a load, the default restart limit and the display records
// child servers report. Made once by start-up (tests make their own) and
// passed to whoever needs it.
// Thread-safety: every member is safe from any thread. The table's lock
// guards the list, the id counter and the records child servers report
// (read together with the list, written briefly). Nothing waits under the
// table's lock: requests to a stream (which may wait for room in its queue,
// or for the stream's loop to publish the change) are made after the lock
// is released, on the record found under it; so is the stream list, whose
// entries are taken under the lock and whose rows are made and written
// after it is released (a row's state may wait for its stream's loop),
// so a loop that changes the table never waits behind a list under way.
// What a stream shows is read from the view its loop published, without a
// lock of the stream's.
// Descriptions are shared as const records; a change replaces the record.
#pragma once
#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/shared_text.h"
#include "ffrule/ffprocess/engine.h"
#include "ffrule/ffprocess/ffproc.h"
#include "ffrule/ffprocess/procdesc.h"

namespace ffrule::storage {

using DescPtr = std::shared_ptr<const ffprocess::ProcDesc>;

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
  std::optional<triggers::StreamTriggersDesc> StreamTriggers;   // null for none
  std::optional<ffprocess::ProcessState> State;
  bool IsDirectProfile = false;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, DisplayProcess& out);
};

// A list written as JSON, null when none.
void WriteDisplayList(base::JsonWriter& w, const std::optional<std::vector<DisplayProcess>>& list);

// One line of the trigger-assignment list.
struct StreamTriggerListEl {
  int64_t Id = 0;
  std::string Name;
  bool Seted = false;
  void WriteJson(base::JsonWriter& w) const;
};

class ProcessTable {
 public:
  // Records are made on `engine` (its loops, cron scheduler and log channel).
  explicit ProcessTable(std::shared_ptr<ffprocess::Engine> engine);
  // Deletes every stream (DeleteAll without the wait).
  ~ProcessTable();
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  const std::shared_ptr<ffprocess::Engine>& Engine() const { return engine_; }

  // Adds a stream and queues its start when it is active; the id the
  // description now carries. The caller's record is prepared (its id and
  // automatic values filled) and the table keeps a copy of it. Fails with
  // "prepare process description error: %s" or "add process error: %s"; a
  // failed add keeps no port reserved.
  base::Result<int64_t> AddProcess(const std::shared_ptr<ffprocess::ProcDesc>& desc);
  // Replaces the stream `old_id` by `desc`. When the new stream cannot be
  // added, the old one stays as it was and the error is returned.
  base::Result<int64_t> UpdateProcess(const std::shared_ptr<ffprocess::ProcDesc>& desc,
                                      int64_t old_id);
  // Stops and forgets the stream (its record ends once its last run has).
  void DeleteProcess(int64_t id);
  void DeleteProcessByProfile(int64_t profile_id);
  std::vector<int64_t> StopProcessByProfile(int64_t profile_id);
  void StopProcess(int64_t id);
  void StartProcess(int64_t id);
  void RestartProcess(int64_t id);
  // The description with the stream's live is_active: a copy the caller owns.
  DescPtr GetProcess(int64_t id) const;
  DescPtr FindProcessByName(const std::string& name) const;
  // Every description (live is_active), in table order.
  std::vector<DescPtr> GetProcessDesc() const;
  // Every description written as a JSON array, each encoded once (what the
  // configuration file stores).
  void WriteProcessDesc(base::JsonWriter& w) const;
  void UnsetProfile(int64_t profile_id);
  void GlobalChangeProfile(int64_t old_profile_id, int64_t new_profile_id);
  void DeleteServerFromProcess(int64_t id);
  void SetMaxNextID(int64_t value);
  void SetStartDelayStep(std::chrono::nanoseconds step);
  void UnsetStartDelay();
  void SetDefaultRestartLimit(int limit) { default_restart_limit_.store(limit); }
  int GetDefaultRestartLimit() const { return default_restart_limit_.load(); }

  // One record per stream in table order; none when the table is empty.
  std::optional<std::vector<DisplayProcess>> GetProcessDisplayProcessList() const;
  // The same list written as JSON (null when empty): what the status routes
  // answer.
  void WriteDisplayProcessList(base::JsonWriter& w) const;
  // That text, encoded once per change of the table or of a stream and
  // shared by every request and the push; what moves with time in it (CPU,
  // memory, uptime, next cron time) is at most `max_age` old.
  base::SharedText::Text DisplayListText(base::SharedText::Duration max_age) const;
  // The text DisplayListText made last, while nothing it shows has changed
  // and its moving parts are younger than `max_age`; null otherwise. Never
  // makes it (making it may wait for the streams' loops), so a loop may call
  // it.
  base::SharedText::Text CurrentDisplayListText(base::SharedText::Duration max_age) const
      FFV_EXCLUDES(shown_mu_);
  // WriteProcessDesc's text, encoded once per change.
  base::SharedText::Text DescListText() const;
  size_t ProcessCount() const;
  std::optional<DisplayProcess> GetStateById(int64_t id) const;

  // Reported records of streams placed on child servers.
  void SetRemoteDisplayProcess(int64_t id, std::optional<DisplayProcess> record);
  void UnSetRemoteDisplayProcess(int64_t id);
  void UpServer(int64_t server_id);
  void ForgetServer(int64_t server_id);
  // What the check of one child server's streams holds, gathered so that
  // after it the child runs exactly the active streams placed there.
  struct ServerCheck {
    // The command texts of the active streams, in table order: each run's
    // own, else the one its start would build.
    std::vector<std::string> commands;
    // A command could not be built: no check may be sent, or the child
    // would drop a stream it may still run.
    bool incomplete = false;
    // The active streams, to start again once the check is answered, and
    // the inactive ones, whose runs the check ends on the child.
    std::vector<std::shared_ptr<ffprocess::FFproc>> active, inactive;
  };
  // The check of the streams placed on `server_id` as they stand.
  ServerCheck GatherServerCheck(int64_t server_id) const;
  // A child server's link is up again: forgets what it reported and
  // gathers the check of its streams.
  ServerCheck SetAliveServer(int64_t server_id);
  // After the check: each active stream of it is started again on the
  // child (sent again for one that holds its command, which the child's
  // start finds running), or restarted when the child may still run an
  // earlier run that a failed stop left there.
  void StartAgainOnServer(const ServerCheck& check);

  std::optional<std::vector<StreamTriggerListEl>> GetProcessTriggersList(int64_t trigger_id) const;
  // Attach or detach a trigger on a stream; "process with id %d not found".
  base::Error SetProcessTrigger(int64_t trigger_id, int64_t stream_id);
  base::Error UnSetProcessTrigger(int64_t trigger_id, int64_t stream_id);
  // Detaches a deleted custom trigger from every stream with a live set.
  void OnDeleteTrigger(int64_t trigger_id);

  // The live record of the first entry with the id, or nullptr.
  std::shared_ptr<ffprocess::FFproc> GetFFproc(int64_t id) const;

  // Deletes every stream; with `wait`, waits (up to `bound` on the engine's
  // clock, as the stops it waits for are) until their
  // records, and those of streams deleted before whose stop is under way,
  // have ended. True when every record ended. Not on a loop thread when
  // waiting.
  bool DeleteAll(bool wait, std::chrono::milliseconds bound = std::chrono::seconds(30));
  // The end of the service: every stream is closed (Close) but stays listed
  // with its activity, so a save made meanwhile still writes every stream
  // as it was; a stream added from now on is closed before it can start.
  // Waits (up to `bound`) until no child of any stream runs (a stream
  // deleted just before included) and every run's end has been published;
  // true when none is left. Not on a loop thread.
  bool CloseAll(std::chrono::milliseconds bound);

 private:
  // What a stream's row is made from, taken under the table's lock: the
  // stream and the state a child server reported for it, if any.
  struct Row {
    int64_t id = 0;
    std::shared_ptr<ffprocess::FFproc> proc;
    bool reported = false;
    std::optional<ffprocess::ProcessState> reported_state;
  };
  Row rowEntry(const Process& p) const FFV_REQUIRES_SHARED(table_mu_);
  std::vector<Row> rowEntries() const FFV_EXCLUDES(table_mu_);
  // The row of the stream, made with no lock held (a stream's state may wait
  // for its loop); none for an entry without a stream.
  std::optional<DisplayProcess> rowOf(const Row& r) const;
  // WriteDisplayProcessList, after askReadings when `ask_first`.
  void writeDisplayList(base::JsonWriter& w, bool ask_first) const;
  // Off the loops: has each stream loop read, at once and all in one go,
  // the children of the rows whose readings are not kept current, so that
  // their rows then wait for no loop (one wait per loop, not one per
  // stream in turn). Does nothing on a loop thread.
  void askReadings(const std::vector<Row>& rows) const;
  const Process* findEntry(int64_t id) const FFV_REQUIRES_SHARED(table_mu_);
  bool nameTaken(const std::string& name, int64_t except_id, bool has_except) const
      FFV_REQUIRES_SHARED(table_mu_);
  void getNextID(ffprocess::ProcDesc& desc) FFV_REQUIRES(table_mu_);
  std::chrono::nanoseconds nextDelay() FFV_EXCLUDES(delay_mu_);
  base::Error prepareDesc(ffprocess::ProcDesc& desc);
  std::shared_ptr<ffprocess::FFproc> appendEntry(const ffprocess::ProcDesc& desc)
      FFV_REQUIRES(table_mu_);
  void startAdded(const std::shared_ptr<ffprocess::FFproc>& proc);
  std::shared_ptr<ffprocess::FFproc> removeIndex(size_t index) FFV_REQUIRES(table_mu_);
  // UnSetRemoteDisplayProcess for a caller that holds the table's lock.
  void unsetRemoteLocked(int64_t id) FFV_REQUIRES(table_mu_);
  // StopAndClose for a record taken out of the table, which is kept in
  // retiring_ until it has ended.
  void retire(const std::shared_ptr<ffprocess::FFproc>& proc) FFV_EXCLUDES(retiring_mu_);
  // Waits until `until` for every retiring record to be gone (or, with
  // `ended_is_enough`, to have ended); true when none is left.
  bool waitRetired(base::Clock::TimePoint until, bool ended_is_enough) FFV_EXCLUDES(retiring_mu_);
  // Replaces the description of every entry `pick` chooses by `change` of it.
  template <typename Pick, typename Change>
  void replaceDescs(Pick pick, Change change);

  const std::shared_ptr<ffprocess::Engine> engine_;

  mutable base::SharedMutex table_mu_;
  std::vector<Process> processTable FFV_GUARDED_BY(table_mu_);
  // Raised only while an entry is added or a load sets it, both under the
  // table's lock held alone.
  int64_t NextProcessID FFV_GUARDED_BY(table_mu_) = 0;

  base::Mutex delay_mu_;
  std::chrono::nanoseconds StartDelay FFV_GUARDED_BY(delay_mu_){0};
  std::chrono::nanoseconds StartDelayStep FFV_GUARDED_BY(delay_mu_){0};

  std::atomic<int> default_restart_limit_{0};
  std::atomic<bool> closing_{false};  // CloseAll has begun

  // Deleted or replaced records whose stop may still be under way: the end
  // of the service and DeleteAll wait for them too, so the child of a
  // stream deleted just before the end neither outlives the service nor
  // stops after the loops have gone.
  base::Mutex retiring_mu_;
  std::vector<std::weak_ptr<ffprocess::FFproc>> retiring_ FFV_GUARDED_BY(retiring_mu_);

  // The encoded lists, their ages counted on the engine's clock as the table
  // was made with it.
  const std::shared_ptr<base::Clock> list_clock_ = engine_->clock;
  mutable base::SharedText display_text_{list_clock_}, desc_text_{list_clock_};
  // The display text last made, with the change count it shows (read before
  // its rows) and when its making began: what CurrentDisplayListText answers.
  struct ShownList {
    base::SharedText::Text text;
    uint64_t changes = 0;
    base::Clock::TimePoint at{};
  };
  mutable base::Mutex shown_mu_;
  mutable ShownList shown_ FFV_GUARDED_BY(shown_mu_);

  // Read only along with the list, so under the table's lock too: readers
  // of the display list share it, so list requests run side by side.
  std::map<int64_t, std::optional<DisplayProcess>> RemoteDisplayProcesses FFV_GUARDED_BY(table_mu_);
};

// A stream that was deleted ends its record once its queue and last run have.
void StopAndClose(const std::shared_ptr<ffprocess::FFproc>& proc);

}  // namespace ffrule::storage
