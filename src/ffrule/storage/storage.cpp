/*
 * Keeps the table of streams and turns requests by id, name, profile, trigger or server into calls
 * on their records. Methods pick or change rows under table_mu_ and, as a rule, call the records
 * for starts, stops and states only after the lock is released, since such a call may wait for a
 * stream's loop. A new description passes a name check and Prepare, gets its id, joins the table
 * and is started; a removed one gives back its ports, leaves the table and is then retired. The
 * stream list is built from copied rows, and its text is shared between readers until the engine's
 * change count moves or the text grows too old.
 */
#include "ffrule/storage/storage.h"

#include <fmt/format.h>

#include <thread>

#include "base/json_record.h"
#include "base/log.h"
#include "ffrule/autoinput/autoinput.h"
#include "ffrule/fflog/fflog.h"
#include "ffrule/runtime/runtime.h"

namespace ffrule::storage {

using base::SharedText;
using ffprocess::ProcDesc;

namespace {

// UpdateProcess returns this error too, so an update refused for its name also reads "add process
// error: ...".
base::Error nameError(const std::string& name) {
  return base::Errorf("add process error: {}",
                      fmt::format("process with name '{}' already exists", name));
}

// Releases the ports that Prepare reserved for automatic values: exactly the
// values whose text it changed, so ports held by other streams stay theirs.
void releasePrepared(autoinput::PortPool& ports, const ProcDesc& before, const ProcDesc& after) {
  // The two lists are compared by position, so `before` must be a copy taken from the same
  // description just before Prepare. A value "${port}" that became a number is released, while a
  // port typed in by hand is equal on both sides and is left alone.
  for (size_t i = 0; i < after.VV.Values.size() && i < before.VV.Values.size(); i++) {
    if (after.VV.Values[i].Value != before.VV.Values[i].Value)
      ports.UnSetAutoVar(after.VV.Values[i].Value);
  }
}

// A copy of the record with the stream's live activity.
DescPtr withActivity(const ffprocess::FFproc& proc) {
  // The description and the activity come from one published view, so they belong together. The
  // shared description itself is returned when its flag already agrees; only a differing flag
  // costs a copy, because published descriptions are const.
  auto v = proc.Published();
  if (v->desc->IsActive == v->active) return v->desc;
  auto copy = std::make_shared<ProcDesc>(*v->desc);
  copy->IsActive = v->active;
  return copy;
}

}  // namespace

// The stop is asked for before the close. retire calls this with no lock of the table held.
void StopAndClose(const std::shared_ptr<ffprocess::FFproc>& proc) {
  proc->StopProcessAndUnactive();
  proc->Close();
}

FFV_JSON_RECORD(DisplayProcess, ("process", "DisplayProcess"), (Id, "id"),
                (ProfileId, "profile_id"), (Name, "name"), (Group, "group"),
                (IsActive, "is_active"), (ServerId, "server_id"), (NextCron, "next_cron"),
                (StreamTriggers, "stream_triggers"), (State, "state"),
                (IsDirectProfile, "is_direct_profile", base::json::kOmitEmpty))
FFV_JSON_CODEC(DisplayProcess)

FFV_JSON_RECORD(StreamTriggerListEl, ("", "StreamTriggerListEl"), (Id, "id"), (Name, "name"),
                (Seted, "seted"))
FFV_JSON_WRITER(StreamTriggerListEl)

void WriteDisplayList(base::JsonWriter& w, const std::optional<std::vector<DisplayProcess>>& list) {
  // An unset list is written as null, a set but empty one as [].
  if (!list) return w.Null();
  w.BeginArray();
  for (const auto& p : *list) p.WriteJson(w);
  w.EndArray();
}

// ---- the table ----------------------------------------------------------------

ProcessTable::ProcessTable(std::shared_ptr<ffprocess::Engine> engine)
    : engine_(std::move(engine)) {}

// Every stream is stopped and closed, but the destructor does not wait for the children to end; an
// owner that needs that calls DeleteAll with `wait`, or CloseAll, first.
ProcessTable::~ProcessTable() { DeleteAll(false); }

// The caller holds table_mu_, and the pointer is good only as long as it does: an insertion or
// removal moves the vector's elements.
const Process* ProcessTable::findEntry(int64_t id) const {
  for (const auto& p : processTable) {
    if (p.Id == id) return &p;
  }
  return nullptr;
}

// The caller holds table_mu_. `except_id` counts only with `has_except`, so that a stream being
// updated may keep its own name; when the old stream does not exist, every row is compared.
bool ProcessTable::nameTaken(const std::string& name, int64_t except_id, bool has_except) const {
  for (const auto& p : processTable) {
    if (has_except && p.Id == except_id) continue;
    if (p.Ffproc->Desc()->Name == name) return true;
  }
  return false;
}

// The caller holds the writer lock. A given id is kept and the counter is pushed past it: id 7
// moves a counter of 3 to 8, and the next description without an id gets 9, because the counter is
// raised before it is used.
void ProcessTable::getNextID(ProcDesc& desc) {
  if (desc.Id != 0) {
    if (NextProcessID <= desc.Id) NextProcessID = desc.Id + 1;
    return;
  }
  desc.Id = ++NextProcessID;
}

// Hands out the current delay and advances it, so that streams added in a row start spaced out:
// from 0 with a step of 100 ms, three calls give 0, 100 and 200 ms. After UnsetStartDelay every
// call gives 0.
std::chrono::nanoseconds ProcessTable::nextDelay() {
  base::MutexLock lock(delay_mu_);
  auto d = StartDelay;
  StartDelay += StartDelayStep;
  return d;
}

base::Error ProcessTable::prepareDesc(ProcDesc& desc) {
  // A restart limit of 0 stands for "not set" and takes the default; a default of 0 or below
  // leaves it at 0.
  if (int def = default_restart_limit_.load(); def > 0 && desc.RestartLimit == 0)
    desc.RestartLimit = def;
  // Prepare resolves values in place and may fail after some of them already hold ports. The copy
  // tells which ones those are, and gives the caller its placeholders back, so that the same
  // description can be prepared again.
  ProcDesc before = desc;
  if (auto e = desc.Prepare(*engine_->ports)) {
    releasePrepared(*engine_->ports, before, desc);
    desc.VV = before.VV;
    return base::Errorf("prepare process description error: {}", e.Text());
  }
  return {};
}

// The caller holds the writer lock and has settled desc.Id. The record gets its own copy of the
// description, so later changes to the caller's object do not reach it.
std::shared_ptr<ffprocess::FFproc> ProcessTable::appendEntry(const ProcDesc& desc) {
  // The id comes first: it chooses the record's loop.
  auto [proc, err] = ffprocess::FFproc::MakeFFProc(std::make_shared<const ProcDesc>(desc), engine_);
  processTable.push_back(Process{desc.Id, proc});
  engine_->ListChanged();
  return proc;
}

void ProcessTable::startAdded(const std::shared_ptr<ffprocess::FFproc>& proc) {
  // The log is attached before the start, so that it also receives the first messages of the run.
  proc->TakeMessages(fflog::ProcessLog(engine_->log, proc->ProcessID(), engine_->clock));
  // Added while the service ends (a request under way): never started.
  if (closing_.load()) return proc->Close();
  // The delay is drawn before the activity is looked at, so an inactive stream uses up a step as
  // well.
  proc->StartIfActive(nextDelay());
}

// The caller holds the writer lock and must retire the returned record after releasing it. The
// pointer is taken before the erase, which drops the table's own reference.
std::shared_ptr<ffprocess::FFproc> ProcessTable::removeIndex(size_t index) {
  auto proc = processTable[index].Ffproc;
  proc->Desc()->PrepareToDelete(*engine_->ports);
  processTable.erase(processTable.begin() + static_cast<std::ptrdiff_t>(index));
  engine_->ListChanged();
  return proc;
}

base::Result<int64_t> ProcessTable::AddProcess(const std::shared_ptr<ProcDesc>& desc) {
  // A taken name is refused before Prepare reserves any port.
  {
    base::ReaderLock lock(table_mu_);
    if (nameTaken(desc->Name, 0, false)) return {0, nameError(desc->Name)};
  }
  // Kept for the second name check below, which may have to undo a Prepare that succeeded.
  ProcDesc before = *desc;
  if (auto e = prepareDesc(*desc)) return {0, e};
  std::shared_ptr<ffprocess::FFproc> proc;
  {
    base::WriterLock lock(table_mu_);
    // Prepare ran without the lock, so another request may have added the same name since the
    // first look. The ports just reserved then go back before the refusal.
    if (nameTaken(desc->Name, 0, false)) {
      releasePrepared(*engine_->ports, before, *desc);
      return {0, nameError(desc->Name)};
    }
    getNextID(*desc);
    proc = appendEntry(*desc);
  }
  startAdded(proc);
  return {desc->Id, {}};
}

base::Result<int64_t> ProcessTable::UpdateProcess(const std::shared_ptr<ProcDesc>& desc,
                                                  int64_t old_id) {
  std::shared_ptr<ffprocess::FFproc> proc, old_proc;
  {
    // The lock is held from the name check to the insertion, so no reader sees the table without
    // either the old or the new stream. The new record is appended, so an updated stream moves to
    // the end of the list.
    base::WriterLock lock(table_mu_);
    size_t index = processTable.size();
    for (size_t i = 0; i < processTable.size(); i++) {
      if (processTable[i].Id == old_id) {
        index = i;
        break;
      }
    }
    bool has_old = index < processTable.size();
    if (nameTaken(desc->Name, old_id, has_old)) return {0, nameError(desc->Name)};
    // The old stream's ports are released first so that the new description
    // may take the same ones; a failure takes them back.
    DescPtr old = has_old ? processTable[index].Ffproc->Desc() : nullptr;
    if (old) old->PrepareToDelete(*engine_->ports);
    if (auto e = prepareDesc(*desc)) {
      if (old) {
        for (const auto& v : old->VV.Values) (void)engine_->ports->CheckVar(v.Value);
      }
      // Nothing has left the table yet: the old stream stays listed and is not stopped.
      return {0, e};
    }
    // A state a server reported for the old stream must not be shown for its replacement.
    unsetRemoteLocked(old_id);
    if (old) {
      old_proc = processTable[index].Ffproc;
      // Erased here rather than through removeIndex, which would release the old ports a second
      // time, when the new description may already hold them.
      processTable.erase(processTable.begin() + static_cast<std::ptrdiff_t>(index));
      engine_->ListChanged();
    }
    getNextID(*desc);
    proc = appendEntry(*desc);
  }
  // The old stream is asked to stop before the new one is started, because both may use the same
  // ports and outputs.
  if (old_proc) retire(old_proc);
  startAdded(proc);
  return {desc->Id, {}};
}

void ProcessTable::DeleteProcess(int64_t id) {
  std::shared_ptr<ffprocess::FFproc> proc;
  {
    base::WriterLock lock(table_mu_);
    // The server's report is dropped even when the table has no stream with this id.
    unsetRemoteLocked(id);
    for (size_t i = 0; i < processTable.size(); i++) {
      if (processTable[i].Id == id) {
        proc = removeIndex(i);
        break;
      }
    }
  }
  if (proc) retire(proc);
}

void ProcessTable::DeleteProcessByProfile(int64_t profile_id) {
  std::vector<std::shared_ptr<ffprocess::FFproc>> removed;
  {
    base::WriterLock lock(table_mu_);
    // The index stays put after a removal, since the next row has moved into its place: removing
    // row 2 of 5 makes the former row 3 the new row 2.
    for (size_t i = 0; i < processTable.size();) {
      auto d = processTable[i].Ffproc->Desc();
      if (d->Profile != profile_id) {
        i++;
        continue;
      }
      base::log::Debug("Delete process by profile",
                       {{"profileId", profile_id}, {"Process name", d->Name}});
      removed.push_back(removeIndex(i));
    }
  }
  for (const auto& p : removed) retire(p);
}

// The ids returned are those of all streams of the profile, including ones that were not active
// before the call.
std::vector<int64_t> ProcessTable::StopProcessByProfile(int64_t profile_id) {
  std::vector<Process> hit;
  {
    base::ReaderLock lock(table_mu_);
    for (const auto& p : processTable) {
      if (p.Ffproc->Desc()->Profile == profile_id) hit.push_back(p);
    }
  }
  std::vector<int64_t> ids;
  for (const auto& p : hit) {
    p.Ffproc->StopProcessAndUnactive();
    ids.push_back(p.Id);
  }
  return ids;
}

void ProcessTable::StopProcess(int64_t id) {
  if (auto p = GetFFproc(id)) p->StopProcessAndUnactive();
}

void ProcessTable::StartProcess(int64_t id) {
  if (auto p = GetFFproc(id)) p->StartProc();
}

void ProcessTable::RestartProcess(int64_t id) {
  if (auto p = GetFFproc(id)) p->RestartProcess();
}

DescPtr ProcessTable::GetProcess(int64_t id) const {
  auto p = GetFFproc(id);
  return p ? withActivity(*p) : nullptr;
}

std::shared_ptr<ffprocess::FFproc> ProcessTable::GetFFproc(int64_t id) const {
  base::ReaderLock lock(table_mu_);
  const auto* p = findEntry(id);
  return p ? p->Ffproc : nullptr;
}

DescPtr ProcessTable::FindProcessByName(const std::string& name) const {
  base::ReaderLock lock(table_mu_);
  for (const auto& p : processTable) {
    if (p.Ffproc->Desc()->Name == name) return withActivity(*p.Ffproc);
  }
  return nullptr;
}

std::vector<DescPtr> ProcessTable::GetProcessDesc() const {
  base::ReaderLock lock(table_mu_);
  std::vector<DescPtr> out;
  out.reserve(processTable.size());
  for (const auto& p : processTable) out.push_back(withActivity(*p.Ffproc));
  return out;
}

void ProcessTable::WriteProcessDesc(base::JsonWriter& w) const {
  // Written straight from the published views, with the activity passed beside the description;
  // this saves the copies that withActivity may make.
  base::ReaderLock lock(table_mu_);
  w.BeginArray();
  for (const auto& p : processTable) {
    auto v = p.Ffproc->Published();
    v->desc->WriteJson(w, v->active);
  }
  w.EndArray();
}

template <typename Pick, typename Change>
void ProcessTable::replaceDescs(Pick pick, Change change) {
  std::vector<std::shared_ptr<ffprocess::FFproc>> hit;
  {
    base::ReaderLock lock(table_mu_);
    for (const auto& p : processTable) {
      if (pick(*p.Ffproc->Desc())) hit.push_back(p.Ffproc);
    }
  }
  // Each record picks again on its loop, from the description current
  // there, and waits nothing under the table's lock.
  for (const auto& p : hit) {
    // Both functions are captured by value, since the change may run after this method has
    // returned. The second pick matters when a stream changes in between: one moved from profile 3
    // to 5 after the first look is left alone by UnsetProfile(3).
    p->ChangeDesc([pick, change](ProcDesc& d) mutable {
      if (!pick(d)) return false;
      change(d);
      return true;
    });
  }
}

void ProcessTable::UnsetProfile(int64_t profile_id) {
  replaceDescs([profile_id](const ProcDesc& d) { return d.Profile == profile_id; },
               [profile_id](ProcDesc& d) {
                 base::log::Debug("Unset Profile for process",
                                  {{"profileId", profile_id}, {"Process name", d.Name}});
                 d.UnsetProfile();
               });
}

void ProcessTable::GlobalChangeProfile(int64_t old_profile_id, int64_t new_profile_id) {
  replaceDescs([old_profile_id](const ProcDesc& d) { return d.Profile == old_profile_id; },
               [old_profile_id, new_profile_id](ProcDesc& d) {
                 base::log::Debug("Change Profile for process", {{"oldProfId", old_profile_id},
                                                                 {"newProfId", new_profile_id},
                                                                 {"Process name", d.Name}});
                 d.SetProfile(new_profile_id);
               });
}

void ProcessTable::DeleteServerFromProcess(int64_t id) {
  if (auto p = GetFFproc(id)) {
    p->ChangeDesc([](ProcDesc& d) {
      d.ServerId = 0;
      return true;
    });
  }
}

// Only ever raises the counter. With 10 given to a lower counter, the next stream without an id
// gets 11.
void ProcessTable::SetMaxNextID(int64_t value) {
  base::WriterLock lock(table_mu_);
  if (value > NextProcessID) NextProcessID = value;
}

void ProcessTable::SetStartDelayStep(std::chrono::nanoseconds step) {
  base::MutexLock lock(delay_mu_);
  StartDelayStep = step;
}

void ProcessTable::UnsetStartDelay() {
  base::MutexLock lock(delay_mu_);
  StartDelay = StartDelayStep = std::chrono::nanoseconds{0};
}

// The caller holds table_mu_. This copies what depends on the lock, so that rowOf can work without
// it. A stored but empty report counts as none, and the stream then shows its own state.
ProcessTable::Row ProcessTable::rowEntry(const Process& p) const {
  Row r{p.Id, p.Ffproc};
  if (auto it = RemoteDisplayProcesses.find(p.Id);
      it != RemoteDisplayProcesses.end() && it->second) {
    r.reported = true;
    r.reported_state = it->second->State;
  }
  return r;
}

std::vector<ProcessTable::Row> ProcessTable::rowEntries() const {
  base::ReaderLock lock(table_mu_);
  std::vector<Row> rows;
  rows.reserve(processTable.size());
  for (const auto& p : processTable) rows.push_back(rowEntry(p));
  return rows;
}

std::optional<DisplayProcess> ProcessTable::rowOf(const Row& r) const {
  if (!r.proc) {
    base::log::Println(fmt::format("Process is nil {}", r.id));
    return std::nullopt;
  }
  // One view: the description and the activity as the loop published them
  // together.
  auto view = r.proc->Published();
  const ProcDesc& d = *view->desc;
  // A failing cron lookup is only logged; the row is still shown. A server's report replaces
  // nothing but the state, all other fields come from the local record.
  auto [next, nerr] = r.proc->Jobs()->GetUntilNextCron();
  if (nerr) base::log::Println("Next cron error: " + nerr.Text());
  DisplayProcess out;
  out.Id = r.id;
  out.ProfileId = d.Profile;
  out.Name = d.Name;
  out.Group = d.Group;
  out.IsActive = view->active;
  out.ServerId = d.ServerId;
  out.NextCron = next.Display(base::Time::Now(*engine_->clock));
  out.StreamTriggers = d.Triggers;
  // A stream's own state may wait for its loop's reading of the child: never
  // under the table's lock.
  out.State = r.reported ? r.reported_state : r.proc->GetState();
  out.IsDirectProfile = d.IsDirectProfile;
  return out;
}

std::optional<std::vector<DisplayProcess>> ProcessTable::GetProcessDisplayProcessList() const {
  auto rows = rowEntries();
  // An empty table gives no list at all rather than an empty one, which ends up as null in JSON.
  if (rows.empty()) return std::nullopt;
  std::vector<DisplayProcess> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    if (auto row = rowOf(r)) out.push_back(std::move(*row));
  }
  return out;
}

// Has each loop read the metrics of its own streams' children before the list is written. On a
// loop thread it does nothing, since such a thread must never wait for another loop. Streams with
// a server's report or without a PID need no reading.
void ProcessTable::askReadings(const std::vector<Row>& rows) const {
  if (runtime::Runtime::OnLoopThread()) return;
  auto& rt = engine_->runtime;
  std::map<boost::asio::io_context*, std::vector<std::shared_ptr<ffprocess::FFproc>>> by_loop;
  for (const auto& r : rows) {
    if (r.proc && !r.reported && r.proc->GetPID()) {
      by_loop[&rt.LoopForStream(r.proc->ProcessID())].push_back(r.proc);
    }
  }
  // On its own loop a stream's state reads a child nobody kept current at
  // once; the loops run what is posted in order, so the empty post behind
  // it comes back when its loop has read them all.
  for (auto& [loop, procs] : by_loop) {
    runtime::Runtime::PostNow(*loop, [procs = std::move(procs)] {
      for (const auto& p : procs) (void)p->GetState();
    });
  }
  // All loops are asked before the first wait, so they read side by side: two loops needing 30 and
  // 50 ms cost about 50 ms, not 80. A loop that has stopped is simply passed over.
  for (const auto& entry : by_loop) (void)runtime::Runtime::PostAndWait(*entry.first, [] {});
}

void ProcessTable::WriteDisplayProcessList(base::JsonWriter& w) const {
  writeDisplayList(w, false);
}

// `ask_first` gathers the readings per loop up front; without it, rowOf may have to wait for one
// stream after another.
void ProcessTable::writeDisplayList(base::JsonWriter& w, bool ask_first) const {
  auto rows = rowEntries();
  if (rows.empty()) return w.Null();
  if (ask_first) askReadings(rows);
  w.BeginArray();
  for (const auto& r : rows) {
    if (auto row = rowOf(r)) row->WriteJson(w);
  }
  w.EndArray();
}

// Returns the shared text of the list, made anew when the list has changed or the text has reached
// `max_age`. What was made is also recorded in shown_, where CurrentDisplayListText finds it.
SharedText::Text ProcessTable::DisplayListText(SharedText::Duration max_age) const {
  std::optional<ShownList> made;
  auto text = display_text_.Get(engine_->list_changes, max_age, [this, &made](std::string& out) {
    // Counted before the rows are read, so the text shows every change
    // counted up to then.
    made = ShownList{nullptr, engine_->list_changes.load(std::memory_order_acquire),
                     list_clock_->Now()};
    // A stream asked for its child's metrics goes on reading them for at
    // least a pace; after a longer quiet spell most children are unread,
    // and the loops are asked for all of them at once.
    bool quiet;
    {
      base::MutexLock lock(shown_mu_);
      // shown_.at is when the last recorded text was made. With a MetricsPace of 5 s, a making 10
      // s or more after it asks the loops first. The lock ends with this block, so it is not held
      // while the rows wait for the loops.
      quiet = made->at - shown_.at >= 2 * engine_->timings.MetricsPace;
    }
    base::JsonWriter w(out);
    writeDisplayList(w, quiet);
  });
  // `made` stays unset when an existing text was handed out, and shown_ is then already right or
  // about to be set by whoever made that text. The text pointer can be filled in only now, because
  // it does not exist while the text is being written.
  if (made) {
    made->text = text;
    base::MutexLock lock(shown_mu_);
    // Makings run one at a time, but their records may come here in
    // either order.
    if (made->at >= shown_.at) shown_ = std::move(*made);
  }
  return text;
}

// Never makes a text and never waits for a loop: nullptr tells the caller that there is none, that
// the list has changed since, or that it is too old. With a `max_age` of 1000 ms, a text exactly
// 1000 ms old is refused; kNoAge switches the age check off.
SharedText::Text ProcessTable::CurrentDisplayListText(SharedText::Duration max_age) const {
  uint64_t changes = engine_->list_changes.load(std::memory_order_acquire);
  auto now = list_clock_->Now();
  base::MutexLock lock(shown_mu_);
  if (!shown_.text || shown_.changes != changes) return nullptr;
  if (max_age != SharedText::kNoAge && now - shown_.at >= max_age) return nullptr;
  return shown_.text;
}

// Remade only after a counted change; no age limit applies.
SharedText::Text ProcessTable::DescListText() const {
  return desc_text_.Get(engine_->list_changes, SharedText::kNoAge, [this](std::string& out) {
    base::JsonWriter w(out);
    WriteProcessDesc(w);
  });
}

size_t ProcessTable::ProcessCount() const {
  base::ReaderLock lock(table_mu_);
  return processTable.size();
}

std::optional<DisplayProcess> ProcessTable::GetStateById(int64_t id) const {
  // The row is copied under the lock and completed after it, because reading the state may wait
  // for the stream's loop. An unknown id gives no value.
  std::optional<Row> row;
  {
    base::ReaderLock lock(table_mu_);
    if (const auto* p = findEntry(id)) row = rowEntry(*p);
  }
  return row ? rowOf(*row) : std::nullopt;
}

void ProcessTable::SetRemoteDisplayProcess(int64_t id, std::optional<DisplayProcess> record) {
  base::WriterLock lock(table_mu_);
  // An empty record is stored too: its id is then present, yet the stream counts as not reported,
  // and UpServer and ForgetServer pass it over.
  RemoteDisplayProcesses[id] = std::move(record);
  engine_->ListChanged();
}

void ProcessTable::UnSetRemoteDisplayProcess(int64_t id) {
  base::WriterLock lock(table_mu_);
  unsetRemoteLocked(id);
}

// The caller holds the writer lock. Only a report that was really there counts as a change, so
// needless calls do not make the shared texts stale.
void ProcessTable::unsetRemoteLocked(int64_t id) {
  if (RemoteDisplayProcesses.erase(id) > 0) engine_->ListChanged();
}

// Drops the server's reports, so that its streams show their own state again. ForgetServer instead
// keeps the reports and blanks their state, so the local state stays hidden.
void ProcessTable::UpServer(int64_t server_id) {
  base::WriterLock lock(table_mu_);
  std::erase_if(RemoteDisplayProcesses,
                [&](const auto& kv) { return kv.second && kv.second->ServerId == server_id; });
  engine_->ListChanged();
}

void ProcessTable::ForgetServer(int64_t server_id) {
  base::WriterLock lock(table_mu_);
  for (auto& [id, rec] : RemoteDisplayProcesses) {
    if (rec && rec->ServerId == server_id) rec->State = ffprocess::NillState();
  }
  engine_->ListChanged();
}

ProcessTable::ServerCheck ProcessTable::GatherServerCheck(int64_t server_id) const {
  ServerCheck check;
  {
    base::ReaderLock lock(table_mu_);
    for (const auto& p : processTable) {
      auto v = p.Ffproc->Published();
      // Activity and server are judged from one view. The shared pointers collected here keep the
      // records alive after the lock is gone, even if a stream is deleted meanwhile.
      if (v->desc->ServerId != server_id) continue;
      (v->active ? check.active : check.inactive).push_back(p.Ffproc);
    }
  }
  // Commands are built outside the lock: a build reads the profiles.
  for (const auto& p : check.active) {
    std::string text = p->CheckCmdString();
    if (text.empty()) {
      // An active stream without a command adds nothing to `commands`, so its positions need not
      // match those of `active`; `incomplete` tells the caller that the commands do not cover
      // every active stream.
      check.incomplete = true;
    } else {
      check.commands.push_back(std::move(text));
    }
  }
  return check;
}

ProcessTable::ServerCheck ProcessTable::SetAliveServer(int64_t server_id) {
  base::log::Debug("SetAliveServer:", {{"serverId", server_id}});
  // The old reports go first, so the streams no longer show what the server said before.
  UpServer(server_id);
  return GatherServerCheck(server_id);
}

void ProcessTable::StartAgainOnServer(const ServerCheck& check) {
  for (const auto& p : check.active) {
    // A stop asked for while the check was under way has the last word.
    if (!p->IsActive()) continue;
    base::log::Println("ALLIVE: " + p->ProcessName());
    if (p->MayRunOnServer()) {
      p->RestartProcess();
    } else {
      p->StartProcAgainOnServer();
    }
  }
}

std::optional<std::vector<StreamTriggerListEl>> ProcessTable::GetProcessTriggersList(
    int64_t trigger_id) const {
  // Uses the full display list, so this call too may wait for the loops to read states. A stream
  // without a trigger set is listed as not having the trigger.
  auto list = GetProcessDisplayProcessList();
  if (!list) return std::nullopt;
  std::vector<StreamTriggerListEl> out;
  for (const auto& p : *list) {
    out.push_back({p.Id, p.Name, p.StreamTriggers && p.StreamTriggers->HasTrigerId(trigger_id)});
  }
  return out;
}

base::Error ProcessTable::SetProcessTrigger(int64_t trigger_id, int64_t stream_id) {
  auto p = GetFFproc(stream_id);
  if (!p) return base::Errorf("process with id {} not found", stream_id);
  p->SetTrigger(trigger_id);
  return {};
}

base::Error ProcessTable::UnSetProcessTrigger(int64_t trigger_id, int64_t stream_id) {
  auto p = GetFFproc(stream_id);
  if (!p) return base::Errorf("process with id {} not found", stream_id);
  p->UnSetTrigger(trigger_id);
  return {};
}

void ProcessTable::OnDeleteTrigger(int64_t trigger_id) {
  std::vector<std::shared_ptr<ffprocess::FFproc>> hit;
  {
    base::ReaderLock lock(table_mu_);
    for (const auto& p : processTable) {
      // Only streams with a trigger list of their own are asked; the removal runs after the lock
      // is released, and also reaches streams whose list lacks this trigger.
      auto set = p.Ffproc->Triggers();
      if (set && set->HasCustomList()) hit.push_back(p.Ffproc);
    }
  }
  for (const auto& p : hit) p->UnSetTrigger(trigger_id);
}

bool ProcessTable::DeleteAll(bool wait, std::chrono::milliseconds bound) {
  std::vector<std::shared_ptr<ffprocess::FFproc>> removed;
  {
    base::WriterLock lock(table_mu_);
    while (!processTable.empty()) removed.push_back(removeIndex(0));
    RemoteDisplayProcesses.clear();
    engine_->ListChanged();
  }
  for (const auto& p : removed) retire(p);
  // These references must go before the wait, which looks for records that no longer exist: held
  // here, they would keep each one alive until the bound ran out.
  removed.clear();
  if (!wait) return true;
  // A deleted record lives until its stop has run and its child has ended.
  return waitRetired(engine_->clock->Now() + bound, false);
}

void ProcessTable::retire(const std::shared_ptr<ffprocess::FFproc>& proc) {
  {
    // The record is noted before it is stopped, so that a wait beginning meanwhile does not miss
    // it. Weak references let it die as soon as its last user is done, and clearing out expired
    // ones keeps the list from growing with every deletion.
    base::MutexLock lock(retiring_mu_);
    std::erase_if(retiring_, [](const auto& w) { return w.expired(); });
    retiring_.push_back(proc);
  }
  StopAndClose(proc);
}

// Waits for the records retired so far, either until they are destroyed or, with
// `ended_is_enough`, until they report their end. It works on a copy of the list, so a retire on
// another thread is not held up by the sleeps.
bool ProcessTable::waitRetired(base::Clock::TimePoint until, bool ended_is_enough) {
  std::vector<std::weak_ptr<ffprocess::FFproc>> retiring;
  {
    base::MutexLock lock(retiring_mu_);
    retiring = retiring_;
  }
  auto done = [&](const std::weak_ptr<ffprocess::FFproc>& w) {
    if (!ended_is_enough) return w.expired();
    auto p = w.lock();
    return !p || p->Ended();
  };
  for (const auto& w : retiring) {
    // All records share one deadline: if the first uses 900 of 1000 ms, the rest have 100 ms
    // together. Once it has passed, each remaining record still gets one look, so those already
    // finished count as done.
    while (!done(w) && engine_->clock->Now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!done(w)) return false;
  }
  return true;
}

bool ProcessTable::CloseAll(std::chrono::milliseconds bound) {
  // Set before the table is read, so that no stream slips through: one added before the copy below
  // is closed here, and one added after it finds the flag set in startAdded and is closed there.
  closing_.store(true);
  std::vector<std::shared_ptr<ffprocess::FFproc>> procs;
  {
    base::ReaderLock lock(table_mu_);
    for (const auto& p : processTable) procs.push_back(p.Ffproc);
  }
  // Every stream is asked to close before any is waited for, so they end side by side. Unlike
  // DeleteAll, this leaves the rows in the table and does not ask the streams to become inactive.
  for (const auto& p : procs) p->Close();
  auto until = engine_->clock->Now() + bound;
  for (const auto& p : procs) {
    while (!p->Ended() && engine_->clock->Now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!p->Ended()) return false;
  }
  // Streams deleted or replaced earlier may still be ending; they get what is left of the same
  // bound.
  return waitRetired(until, true);
}

}  // namespace ffrule::storage
