#include "ffrule/storage/storage.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/log.h"
#include "ffrule/autoinput/autoinput.h"
#include "ffrule/fflog/fflog.h"

namespace ffrule::storage {

using ffprocess::ProcDesc;

namespace {

std::shared_mutex table_mu;
// Guarded by table_mu (with the description fields profile and server_id).
std::vector<Process> processTable;

std::mutex id_mu;
int64_t NextProcessID = 0;  // guarded by id_mu

std::mutex delay_mu;
std::chrono::nanoseconds StartDelay{0}, StartDelayStep{0};  // guarded by delay_mu

std::atomic<int> DefaultRestartLimit{0};

// Readers of the display list share it, so list requests run side by side.
std::shared_mutex remote_mu;
std::map<int64_t, std::optional<DisplayProcess>> RemoteDisplayProcesses;  // guarded by remote_mu

void getNextID(ProcDesc& desc) {
  std::lock_guard lock(id_mu);
  if (desc.Id != 0) {
    if (NextProcessID <= desc.Id) NextProcessID = desc.Id + 1;
    return;
  }
  desc.Id = ++NextProcessID;
}

std::chrono::nanoseconds nextDelay() {
  std::lock_guard lock(delay_mu);
  auto d = StartDelay;
  StartDelay += StartDelayStep;
  return d;
}

// table_mu held (read or write).
const Process* findEntry(int64_t id) {
  for (const auto& p : processTable) {
    if (p.Id == id) return &p;
  }
  return nullptr;
}

bool nameTaken(const std::string& name, int64_t except_id, bool has_except) {
  for (const auto& p : processTable) {
    if (has_except && p.Id == except_id) continue;
    if (p.Ffproc->Desc()->Name == name) return true;
  }
  return false;
}

base::Error nameError(const std::string& name) {
  return base::Errorf("add process error: {}", fmt::format("process with name '{}' already exists", name));
}

// Releases the ports that Prepare reserved for automatic values: exactly the
// values whose text it changed, so ports held by other streams stay theirs.
void releasePrepared(const ProcDesc& before, const ProcDesc& after) {
  for (size_t i = 0; i < after.VV.Values.size() && i < before.VV.Values.size(); i++) {
    if (after.VV.Values[i].Value != before.VV.Values[i].Value) autoinput::UnSetAutoVar(after.VV.Values[i].Value);
  }
}

// Steps 1-2 of an add: the default limit and Prepare. On failure nothing
// stays reserved.
base::Error prepareDesc(ProcDesc& desc) {
  if (int def = DefaultRestartLimit.load(); def > 0 && desc.RestartLimit == 0) desc.RestartLimit = def;
  ProcDesc before = desc;
  if (auto e = desc.Prepare()) {
    releasePrepared(before, desc);
    desc.VV = before.VV;
    return base::Errorf("prepare process description error: {}", e.Text());
  }
  return {};
}

// table_mu held for writing. The new entry's record.
std::shared_ptr<ffprocess::FFproc> appendEntry(std::shared_ptr<ProcDesc> desc) {
  auto [proc, err] = ffprocess::FFproc::MakeFFProc(desc);
  getNextID(*desc);
  processTable.push_back(Process{desc->Id, proc});
  return proc;
}

void startAdded(const std::shared_ptr<ffprocess::FFproc>& proc) {
  proc->SubscribeMessages(fflog::ProcessLog(proc->Desc()->Id));
  proc->StartIfActive(nextDelay());
}

// table_mu held for writing.
void deleteProcessByIndex(size_t index) {
  auto proc = processTable[index].Ffproc;
  proc->StopProcessAndUnactive();
  proc->Close();
  for (const auto& v : proc->Desc()->VV.Values) autoinput::UnSetAutoVar(v.Value);
  processTable.erase(processTable.begin() + static_cast<std::ptrdiff_t>(index));
}

// The fields of one row of the stream list, borrowed from the table.
struct DisplayView {
  int64_t id;
  int64_t profile;
  std::string_view name;
  std::string_view group;
  bool active;
  int64_t server;
  const std::optional<ffprocess::planner::NextCronDisplay>& next;
  const std::optional<triggers::StreamTriggersDesc>& triggers;
  const std::optional<ffprocess::ProcessState>& state;
  bool direct;
};

void writeDisplay(base::JsonWriter& w, const DisplayView& v) {
  w.BeginObject();
  w.Field("id", v.id);
  w.Field("profile_id", v.profile);
  w.Field("name", v.name);
  w.Field("group", v.group);
  w.Field("is_active", v.active);
  w.Field("server_id", v.server);
  w.Key("next_cron");
  if (v.next) {
    v.next->WriteJson(w);
  } else {
    w.Null();
  }
  w.Key("stream_triggers");
  if (v.triggers) {
    v.triggers->WriteJson(w);
  } else {
    w.Null();
  }
  w.Key("state");
  if (v.state) {
    v.state->WriteJson(w);
  } else {
    w.Null();
  }
  if (v.direct) w.Field("is_direct_profile", true);
  w.EndObject();
}

// Calls f with the row of p; false (and f not called) for an entry without
// its process. table_mu and remote_mu held.
template <typename F>
bool visitState(const Process& p, F&& f) {
  if (!p.Ffproc) {
    base::log::Println(fmt::format("Process is nil {}", p.Id));
    return false;
  }
  const auto& d = *p.Ffproc->Desc();
  auto [next, nerr] = p.Ffproc->Jobs()->GetUntilNextCron();
  if (nerr) base::log::Println("Next cron error: " + nerr.Text());
  auto shown = next.Display();
  std::optional<ffprocess::ProcessState> state;
  if (auto it = RemoteDisplayProcesses.find(p.Id); it != RemoteDisplayProcesses.end() && it->second) {
    state = it->second->State;
  } else {
    state = p.Ffproc->GetState();
  }
  f(DisplayView{p.Id, d.Profile, d.Name, d.Group, d.IsActive, d.ServerId, shown, d.Triggers, state,
                d.IsDirectProfile});
  return true;
}

// table_mu and remote_mu held.
std::optional<DisplayProcess> getState(const Process& p) {
  std::optional<DisplayProcess> r;
  visitState(p, [&](const DisplayView& v) {
    r.emplace();
    r->Id = v.id;
    r->ProfileId = v.profile;
    r->Name = v.name;
    r->Group = v.group;
    r->IsActive = v.active;
    r->ServerId = v.server;
    r->NextCron = v.next;
    r->StreamTriggers = v.triggers;
    r->State = v.state;
    r->IsDirectProfile = v.direct;
  });
  return r;
}

}  // namespace

void DisplayProcess::WriteJson(base::JsonWriter& w) const {
  writeDisplay(w, DisplayView{Id, ProfileId, Name, Group, IsActive, ServerId, NextCron, StreamTriggers, State,
                              IsDirectProfile});
}

base::Error DisplayProcess::FromJson(const boost::json::value& v, DisplayProcess& out) {
  out = DisplayProcess{};
  if (!v.is_object()) return base::JsonTypeError(v, "process", "DisplayProcess");
  base::JsonReader r(v.as_object());
  if (auto e = r.Get("id", out.Id)) return e;
  if (auto e = r.Get("profile_id", out.ProfileId)) return e;
  if (auto e = r.Get("name", out.Name)) return e;
  if (auto e = r.Get("group", out.Group)) return e;
  if (auto e = r.Get("is_active", out.IsActive)) return e;
  if (auto e = r.Get("server_id", out.ServerId)) return e;
  if (const auto* f = r.Find("next_cron"); f && !f->is_null()) {
    if (!f->is_object()) return base::JsonTypeError(*f, "next_cron", "NextCronDisplay");
    base::JsonReader nr(f->as_object());
    ffprocess::planner::NextCronDisplay nc;
    if (auto e = nr.Get("time", nc.Time)) return e;
    if (auto e = nr.Get("action", nc.Action)) return e;
    out.NextCron = nc;
  }
  if (const auto* f = r.Find("stream_triggers"); f && !f->is_null()) {
    triggers::StreamTriggersDesc t;
    if (auto e = triggers::StreamTriggersDesc::FromJson(*f, t)) return e;
    out.StreamTriggers = std::move(t);
  }
  if (const auto* f = r.Find("state"); f && !f->is_null()) {
    ffprocess::ProcessState st;
    if (auto e = ffprocess::ProcessState::FromJson(*f, st)) return e;
    out.State = st;
  }
  return r.Get("is_direct_profile", out.IsDirectProfile);
}

void WriteDisplayList(base::JsonWriter& w, const std::optional<std::vector<DisplayProcess>>& list) {
  if (!list) return w.Null();
  w.BeginArray();
  for (const auto& p : *list) p.WriteJson(w);
  w.EndArray();
}

void StreamTriggerListEl::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", Id);
  w.Field("name", Name);
  w.Field("seted", Seted);
  w.EndObject();
}

base::Result<int64_t> AddProcess(std::shared_ptr<ProcDesc> desc) {
  // A taken name is refused before Prepare reserves any port.
  {
    std::shared_lock lock(table_mu);
    if (nameTaken(desc->Name, 0, false)) return {0, nameError(desc->Name)};
  }
  ProcDesc before = *desc;
  if (auto e = prepareDesc(*desc)) return {0, e};
  std::shared_ptr<ffprocess::FFproc> proc;
  {
    std::unique_lock lock(table_mu);
    if (nameTaken(desc->Name, 0, false)) {
      releasePrepared(before, *desc);
      return {0, nameError(desc->Name)};
    }
    proc = appendEntry(desc);
  }
  startAdded(proc);
  return {desc->Id, {}};
}

base::Result<int64_t> UpdateProcess(std::shared_ptr<ProcDesc> desc, int64_t old_id) {
  std::shared_ptr<ffprocess::FFproc> proc;
  {
    std::unique_lock lock(table_mu);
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
    std::shared_ptr<ProcDesc> old = has_old ? processTable[index].Ffproc->Desc() : nullptr;
    if (old) {
      for (const auto& v : old->VV.Values) autoinput::UnSetAutoVar(v.Value);
    }
    if (auto e = prepareDesc(*desc)) {
      if (old) {
        for (const auto& v : old->VV.Values) autoinput::CheckVar(v.Value);
      }
      return {0, e};
    }
    UnSetRemoteDisplayProcess(old_id);
    if (old) {
      auto old_proc = processTable[index].Ffproc;
      old_proc->StopProcessAndUnactive();
      old_proc->Close();
      processTable.erase(processTable.begin() + static_cast<std::ptrdiff_t>(index));
    }
    proc = appendEntry(desc);
  }
  startAdded(proc);
  return {desc->Id, {}};
}

void DeleteProcess(int64_t id) {
  std::unique_lock lock(table_mu);
  UnSetRemoteDisplayProcess(id);
  for (size_t i = 0; i < processTable.size(); i++) {
    if (processTable[i].Id == id) return deleteProcessByIndex(i);
  }
}

void DeleteProcessByProfile(int64_t profile_id) {
  std::unique_lock lock(table_mu);
  for (size_t i = 0; i < processTable.size();) {
    const auto& d = *processTable[i].Ffproc->Desc();
    if (d.Profile != profile_id) {
      i++;
      continue;
    }
    base::log::Debug("Delete process by profile", {{"profileId", profile_id}, {"Process name", d.Name}});
    deleteProcessByIndex(i);
  }
}

std::vector<int64_t> StopProcessByProfile(int64_t profile_id) {
  std::shared_lock lock(table_mu);
  std::vector<int64_t> ids;
  for (const auto& p : processTable) {
    if (p.Ffproc->Desc()->Profile != profile_id) continue;
    p.Ffproc->StopProcessAndUnactive();
    ids.push_back(p.Id);
  }
  return ids;
}

void StopProcess(int64_t id) {
  std::shared_lock lock(table_mu);
  if (const auto* p = findEntry(id)) p->Ffproc->StopProcessAndUnactive();
}

void StartProcess(int64_t id) {
  std::shared_lock lock(table_mu);
  if (const auto* p = findEntry(id)) p->Ffproc->StartProc();
}

void RestartProcess(int64_t id) {
  std::shared_lock lock(table_mu);
  if (const auto* p = findEntry(id)) p->Ffproc->RestartProcess();
}

std::shared_ptr<ProcDesc> GetProcess(int64_t id) {
  std::shared_lock lock(table_mu);
  const auto* p = findEntry(id);
  return p ? p->Ffproc->Desc() : nullptr;
}

std::shared_ptr<ffprocess::FFproc> GetFFproc(int64_t id) {
  std::shared_lock lock(table_mu);
  const auto* p = findEntry(id);
  return p ? p->Ffproc : nullptr;
}

std::shared_ptr<ProcDesc> FindProcessByName(const std::string& name) {
  std::shared_lock lock(table_mu);
  for (const auto& p : processTable) {
    if (p.Ffproc->Desc()->Name == name) return p.Ffproc->Desc();
  }
  return nullptr;
}

std::vector<std::shared_ptr<ProcDesc>> GetProcessDesc() {
  std::shared_lock lock(table_mu);
  std::vector<std::shared_ptr<ProcDesc>> out;
  for (const auto& p : processTable) out.push_back(p.Ffproc->Desc());
  return out;
}

void UnsetProfile(int64_t profile_id) {
  std::unique_lock lock(table_mu);
  for (const auto& p : processTable) {
    auto& d = *p.Ffproc->Desc();
    if (d.Profile != profile_id) continue;
    base::log::Debug("Unset Profile for process", {{"profileId", profile_id}, {"Process name", d.Name}});
    d.UnsetProfile();
  }
}

void GlobalChangeProfile(int64_t old_profile_id, int64_t new_profile_id) {
  std::unique_lock lock(table_mu);
  for (const auto& p : processTable) {
    auto& d = *p.Ffproc->Desc();
    if (d.Profile != old_profile_id) continue;
    base::log::Debug("Change Profile for process",
                     {{"oldProfId", old_profile_id}, {"newProfId", new_profile_id}, {"Process name", d.Name}});
    d.SetProfile(new_profile_id);
  }
}

void DeleteServerFromProcess(int64_t id) {
  std::unique_lock lock(table_mu);
  if (const auto* p = findEntry(id)) p->Ffproc->Desc()->ServerId = 0;
}

void SetMaxNextID(int64_t value) {
  std::lock_guard lock(id_mu);
  if (value > NextProcessID) NextProcessID = value;
}

void SetStartDelayStep(std::chrono::nanoseconds step) {
  std::lock_guard lock(delay_mu);
  StartDelayStep = step;
}

void UnsetStartDelay() {
  std::lock_guard lock(delay_mu);
  StartDelay = StartDelayStep = std::chrono::nanoseconds{0};
}

void SetDefaultRestartLimit(int limit) { DefaultRestartLimit.store(limit); }
int GetDefaultRestartLimit() { return DefaultRestartLimit.load(); }

std::optional<std::vector<DisplayProcess>> GetProcessDisplayProcessList() {
  std::shared_lock lock(table_mu);
  std::shared_lock rlock(remote_mu);
  if (processTable.empty()) return std::nullopt;
  std::vector<DisplayProcess> out;
  for (const auto& p : processTable) {
    if (auto r = getState(p)) out.push_back(std::move(*r));
  }
  return out;
}

void WriteDisplayProcessList(base::JsonWriter& w) {
  std::shared_lock lock(table_mu);
  std::shared_lock rlock(remote_mu);
  if (processTable.empty()) return w.Null();
  w.BeginArray();
  for (const auto& p : processTable) visitState(p, [&](const DisplayView& v) { writeDisplay(w, v); });
  w.EndArray();
}

size_t ProcessCount() {
  std::shared_lock lock(table_mu);
  return processTable.size();
}

std::optional<DisplayProcess> GetStateById(int64_t id) {
  std::shared_lock lock(table_mu);
  std::shared_lock rlock(remote_mu);
  const auto* p = findEntry(id);
  return p ? getState(*p) : std::nullopt;
}

void SetRemoteDisplayProcess(int64_t id, std::optional<DisplayProcess> record) {
  std::lock_guard lock(remote_mu);
  RemoteDisplayProcesses[id] = std::move(record);
}

void UnSetRemoteDisplayProcess(int64_t id) {
  std::lock_guard lock(remote_mu);
  RemoteDisplayProcesses.erase(id);
}

void UpServer(int64_t server_id) {
  std::lock_guard lock(remote_mu);
  std::erase_if(RemoteDisplayProcesses, [&](const auto& kv) { return kv.second && kv.second->ServerId == server_id; });
}

void ForgetServer(int64_t server_id) {
  std::lock_guard lock(remote_mu);
  for (auto& [id, rec] : RemoteDisplayProcesses) {
    if (rec && rec->ServerId == server_id) rec->State = ffprocess::NillState();
  }
}

std::vector<std::string> SetAliveServer(int64_t server_id) {
  base::log::Debug("SetAliveServer:", {{"serverId", server_id}});
  UpServer(server_id);
  std::shared_lock lock(table_mu);
  std::vector<std::string> texts;
  bool missing = false;
  for (const auto& p : processTable) {
    const auto& d = *p.Ffproc->Desc();
    if (d.ServerId != server_id || !d.IsActive) continue;
    base::log::Println("ALLIVE: " + d.Name);
    p.Ffproc->StartProc();
    std::string text = p.Ffproc->CmdString();
    if (text.empty()) {
      missing = true;
    } else {
      texts.push_back(std::move(text));
    }
  }
  if (missing) return {};
  return texts;
}

std::optional<std::vector<StreamTriggerListEl>> GetProcessTriggersList(int64_t trigger_id) {
  auto list = GetProcessDisplayProcessList();
  if (!list) return std::nullopt;
  std::vector<StreamTriggerListEl> out;
  for (const auto& p : *list) out.push_back({p.Id, p.Name, p.StreamTriggers && p.StreamTriggers->HasTrigerId(trigger_id)});
  return out;
}

base::Error SetProcessTrigger(int64_t trigger_id, int64_t stream_id) {
  std::unique_lock lock(table_mu);
  const auto* p = findEntry(stream_id);
  if (!p) return base::Errorf("process with id {} not found", stream_id);
  p->Ffproc->SetTrigger(trigger_id);
  return {};
}

base::Error UnSetProcessTrigger(int64_t trigger_id, int64_t stream_id) {
  std::unique_lock lock(table_mu);
  const auto* p = findEntry(stream_id);
  if (!p) return base::Errorf("process with id {} not found", stream_id);
  p->Ffproc->UnSetTrigger(trigger_id);
  return {};
}

void OnDeleteTrigger(int64_t trigger_id) {
  std::unique_lock lock(table_mu);
  for (const auto& p : processTable) {
    auto set = p.Ffproc->Triggers();
    if (set && set->HasCustomList()) p.Ffproc->UnSetTrigger(trigger_id);
  }
}

void ResetForTest() {
  std::vector<std::weak_ptr<ffprocess::FFproc>> deleted;
  {
    std::unique_lock lock(table_mu);
    for (const auto& p : processTable) deleted.push_back(p.Ffproc);
    while (!processTable.empty()) deleteProcessByIndex(0);
  }
  // A deleted record lives until its stop has run and its child has ended.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const auto& w : deleted) {
    while (!w.expired() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  {
    std::lock_guard lock(id_mu);
    NextProcessID = 0;
  }
  UnsetStartDelay();
  DefaultRestartLimit.store(0);
  std::lock_guard lock(remote_mu);
  RemoteDisplayProcesses.clear();
}

}  // namespace ffrule::storage
