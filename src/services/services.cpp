/*
 * Carries out edits to streams, profiles and triggers and writes the outcome to the configuration.
 * Most edits change the in-memory tables first and then call SaveConfig, which rebuilds the
 * configuration from those tables under the store's lock; a failed save therefore returns an error
 * while the change stays in effect. A direct stream keeps its command in a profile of its own, so
 * adding, updating, copying and deleting such a stream also touch that profile. LoadTriggers must
 * succeed before saves take the triggers from memory, and LoadProcess fills the table and starts
 * the periodic push of the stream list.
 */
#include "services/services.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "database/database.h"
#include "ffrule/runtime/runtime.h"
#include "ffrule/triggers/triggers.h"
#include "socket_mgmt/socket_mgmt.h"

namespace services {

namespace ffprofile = ffrule::ffprofile;
namespace ffaplications = ffrule::ffprofile::ffaplications;
namespace storage = ffrule::storage;
namespace triggers = ffrule::triggers;

const base::Error ErrProfileNameExists = base::Error::New("profile with this name already exists");

namespace {

std::string TrimText(const std::string& s) { return std::string(base::TrimSpace(s)); }

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Case folding for names: ASCII, Latin-1, Greek and Cyrillic letters, which
// covers the languages of the UI.
std::u32string Fold(const std::string& s) {
  // The lead byte alone decides the length of a sequence. A byte that starts none, or whose
  // sequence would run past the end, becomes a code point of its own, so every turn advances and
  // no read passes the end.
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = 0;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      // The bytes 0xD0 0x96 give (0x10 << 6) | 0x16 = 0x416, a Cyrillic capital that is then
      // folded to 0x436.
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F), n = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), n = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
           (s[i + 3] & 0x3F),
      n = 4;
    } else {
      cp = c, n = 1;
    }
    i += n;
    // Within the ranges 32 below their small letters, 0xD7 is the multiplication sign and 0x3A2 is
    // unassigned, so both are left out. The Cyrillic capitals from 0x400 lie 80 below theirs:
    // 0x401 becomes 0x451. Code points outside the ranges stay as they are and only match
    // themselves.
    if (cp >= 'A' && cp <= 'Z')
      cp += 32;
    else if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)
      cp += 32;
    else if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2)
      cp += 32;
    else if (cp >= 0x410 && cp <= 0x42F)
      cp += 32;
    else if (cp >= 0x400 && cp <= 0x40F)
      cp += 80;
    out += cp;
  }
  return out;
}

}  // namespace

config::CheckSecrets CheckSecretsOf(const config::Config& cfg) {
  return {cfg.api_key, cfg.token_signing_key, cfg.directory_show, cfg.user, cfg.password};
}

// The suffix generator is seeded from the wall clock in nanoseconds, so runs differ. The seed
// reads the member clock_, as the parameter has been moved from by then; members are initialised
// in the order of their declaration, so clock_ must stay declared before copy_suffix_source_.
Services::Services(storage::ProcessTable& table, config::ConfigStore& store, database::Database& db,
                   socket_mgmt::PushQueue& push, config::Credentials& checks,
                   std::shared_ptr<base::Clock> clock)
    : table_(table),
      store_(store),
      db_(db),
      push_(push),
      checks_(checks),
      clock_(std::move(clock)),
      copy_suffix_source_(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Wall().time_since_epoch())
              .count())) {}

std::string Services::CopySuffix() {
  // Drawing a character changes the generator's state, so two copies made at once must not draw
  // together.
  base::MutexLock lock(copy_mu_);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string s;
  for (int i = 0; i < 6; i++) s += kAlphabet[pick(copy_suffix_source_)];
  return s;
}

// Afterwards desc.Profile names a profile holding the command. A positive id is updated in place;
// with no id, or when that update reports false, a new profile is added and its id stored. A
// stream named " cam " gets the profile "PROFILE FOR cam".
void Services::ensureDirectProfile(ProcDesc& desc) {
  std::string name = "PROFILE FOR " + TrimText(desc.Name);
  if (desc.Profile <= 0 ||
      !Profiles().UpdateProfileDirect(desc.Profile, name, desc.DirectCommand)) {
    auto p = std::make_shared<ffprofile::Profile>();
    p->Name = name;
    p->Command = desc.DirectCommand;
    desc.Profile = Profiles().AddProfile(p);
  }
  // The profile is now the one place of the command; GetProcessEnriched puts it back for readers.
  desc.DirectCommand.clear();
}

std::shared_ptr<ServerRegistry> Services::Registry() const { return registry_.Load(); }

void Services::SetServerRegistry(std::shared_ptr<ServerRegistry> r) {
  registry_.Store(std::move(r));
}

// Takes the store's lock itself; code that already holds the lock calls SaveConfigLocked.
base::Error Services::SaveConfig() {
  config::ConfigStore::Locked cfg = store_.Lock();
  return SaveConfigLocked(cfg);
}

base::Error Services::SaveConfigLocked(config::ConfigStore::Locked& cfg) {
  // These two go from the configuration outwards, so settings a caller edited under the lock take
  // effect with the save. The assignments below go the other way and replace the stored lists with
  // those in memory.
  checks_.Set(CheckSecretsOf(*cfg));
  table_.SetDefaultRestartLimit(static_cast<int>(cfg->restart_limit));
  cfg->profiles = Profiles().GetProfileList();
  cfg->alternative_applications = Profiles().Applications().GetAplications();
  // Before the registry owns them, the stored triggers are written back as
  // they were read, so a save during start-up loses none of them.
  if (triggers_loaded_) {
    std::string out;
    base::JsonWriter w(out);
    w.BeginArray();
    for (const auto& t : Triggers().ListCustomTriggers()) t->WriteJson(w);
    w.EndArray();
    cfg->triggers = base::ParseJson(out).value;
  }
  if (auto r = Registry()) {
    std::string out;
    bool owned;
    {
      base::JsonWriter w(out);
      owned = r->WriteServers(w);
    }
    // When the registry reports that it does not own the list, the servers already in the
    // configuration are kept.
    if (owned) cfg->servers = base::ParseJson(out).value;
  }
  // Each description is encoded once, straight into its place in the file.
  std::string list;
  {
    base::JsonWriter w(list, 2, 1);
    table_.WriteProcessDesc(w);
  }
  cfg->process_json = std::move(list);
  return cfg.SaveConfig();
}

base::SharedText::Text Services::ProcessDisplayListText(base::SharedText::Duration max_age) const {
  base::log::Debug("Get process display process list");
  return table_.DisplayListText(max_age);
}

base::SharedText::Text Services::CurrentProcessDisplayListText() const {
  base::log::Debug("Get process display process list");
  return table_.CurrentDisplayListText(kListMaxAge);
}

// A loop thread that waited for the loops could end up waiting for itself and never return.
bool Services::MayWaitForLoops() { return !ffrule::runtime::Runtime::OnLoopThread(); }

void Services::PostBlocking(std::function<void()> work) const {
  table_.Engine()->runtime.PostBlocking(std::move(work));
}

base::SharedText::Text Services::ProcessListText() const {
  base::log::Debug("Get process list");
  return table_.DescListText();
}

base::SharedText::Text Services::ProfileListText() const {
  auto& profiles = Profiles();
  return profile_text_.Get(profiles.Changes(), base::SharedText::kNoAge, [&](std::string& out) {
    // A copy of the list: a profile changed meanwhile is never seen half-written.
    base::JsonWriter w(out);
    w.BeginArray();
    for (const auto& el : profiles.GetProfileList()) {
      if (el) el->WriteJson(w);
    }
    w.EndArray();
  });
}

base::SharedText::Text Services::TriggerListText(
    const std::function<void(std::string&)>& encode) const {
  return trigger_text_.Get(Triggers().Changes(), base::SharedText::kNoAge, encode);
}

std::vector<storage::DescPtr> Services::GetProcessList(
    const std::optional<std::string>& group) const {
  base::log::Debug("Get process list");
  auto all = table_.GetProcessDesc();
  // An empty string is a filter too: it selects the streams whose group is empty, while no value
  // selects all of them.
  if (!group) return all;
  std::vector<storage::DescPtr> out;
  for (const auto& d : all) {
    if (d->Group == *group) out.push_back(d);
  }
  return out;
}

storage::DescPtr Services::GetProcessEnriched(int64_t id) const {
  auto desc = table_.GetProcess(id);
  // Unknown ids return null, and ordinary streams are returned unchanged. The same goes for a
  // direct stream whose profile can no longer be found, which then shows no command from it.
  if (!desc || !desc->IsDirectProfile || desc->Profile <= 0) return desc;
  auto profile = Profiles().CopyProfile(desc->Profile);
  if (!profile) return desc;
  // The table's description is shared with other readers, so the command is filled into a copy.
  auto copy = std::make_shared<ProcDesc>(*desc);
  copy->DirectCommand = profile->Command;
  return copy;
}

base::Result<int64_t> Services::AddProcess(std::shared_ptr<ProcDesc> desc) {
  // Comes before the table's add so that the description enters the table with its profile id
  // already set.
  if (desc->IsDirectProfile) ensureDirectProfile(*desc);
  auto [id, err] = table_.AddProcess(desc);
  if (err) return {id, base::Wrap("failed to add process", err)};
  // The stream is in the table by now, so its id is returned along with the error.
  if (auto serr = SaveConfig()) return {id, base::Wrap("failed to save config", serr)};
  return {id, {}};
}

base::Result<int64_t> Services::UpdateProcess(std::shared_ptr<ProcDesc> desc, int64_t id) {
  base::log::Debug("Update process", {{"id", id}});
  auto old = table_.GetProcess(id);
  if (desc->IsDirectProfile) {
    // The id from the old description wins over whatever the request carried, so the stream's own
    // profile is rewritten in place instead of a second one being added.
    if (old && old->IsDirectProfile && old->Profile > 0) desc->Profile = old->Profile;
    ensureDirectProfile(*desc);
  }
  // The child to deal with is the one in the old description, since the new one may name another
  // or none.
  if (old && old->ServerId > 0) {
    if (auto r = Registry()) {
      r->DeleteProcessPair(id);
      if (!r->IsServerExist(old->ServerId) || r->IsServerStoped(old->ServerId)) {
        table_.DeleteServerFromProcess(id);
      }
    }
  }
  auto [new_id, err] = table_.UpdateProcess(desc, id);
  if (err) return {new_id, base::Wrap("failed to update process", err)};
  if (auto serr = SaveConfig()) return {new_id, base::Wrap("failed to save config", serr)};
  return {new_id, {}};
}

base::Error Services::DeleteProcess(int64_t id) {
  base::log::Debug("Delete process", {{"id", id}});
  // The profile id is read before the stream is deleted, as the description is gone afterwards.
  // Only a direct stream's profile goes with it; an ordinary profile may serve other streams.
  if (auto d = table_.GetProcess(id); d && d->IsDirectProfile && d->Profile > 0) {
    Profiles().DeleteProfile(d->Profile);
  }
  table_.DeleteProcess(id);
  return SaveConfig();
}

base::Result<std::shared_ptr<ProcDesc>> Services::CopyProcess(int64_t id) {
  base::log::Debug("Copy process", {{"id", id}});
  auto src = table_.GetProcess(id);
  if (!src) return {nullptr, base::Errorf("process with id {} not found", id)};
  auto copy = std::make_shared<ProcDesc>(*src);
  copy->Id = 0;
  copy->IsActive = false;
  copy->Name = fmt::format("{} #{}", src->Name, CopySuffix());
  if (copy->IsDirectProfile && copy->Profile > 0) {
    // The description's own command was cleared when the profile was made, so it is fetched from
    // there.
    if (auto p = Profiles().CopyProfile(copy->Profile)) copy->DirectCommand = p->Command;
    // A zero id makes ensureDirectProfile add a new profile. Keeping the id would tie both streams
    // to one profile, and editing or deleting one stream would change the other.
    copy->Profile = 0;
    ensureDirectProfile(*copy);
  }
  auto [new_id, err] = table_.AddProcess(copy);
  if (err) return {nullptr, base::Wrap("failed to copy process", err)};
  copy->Id = new_id;
  if (auto serr = SaveConfig()) {
    // The copy is returned with the error because it already exists in the table.
    return {copy, base::Wrap("failed to save config after copying process", serr)};
  }
  return {copy, {}};
}

base::Error Services::StartProcess(int64_t id) {
  base::log::Debug("Start process", {{"id", id}});
  // Without its profile the start could only fail later on the stream's
  // queue, seen by nobody: refuse it now and leave the stream as it is.
  if (auto desc = table_.GetProcess(id); desc && !Profiles().CopyProfile(desc->Profile)) {
    // Tells a stream that never had a profile from one whose profile has disappeared. An id with
    // no description does not get here: it passes the check above and goes on to the table.
    if (desc->Profile == 0) {
      return base::Errorf("try to start process whithout profile: process [{}] has no profile",
                          desc->Name);
    }
    return base::Errorf(
        "try to start process whithout profile: profile {} of process [{}] not found",
        desc->Profile, desc->Name);
  }
  table_.StartProcess(id);
  return SaveConfig();
}

base::Error Services::StopProcess(int64_t id) {
  base::log::Debug("Stop process", {{"id", id}});
  table_.StopProcess(id);
  return SaveConfig();
}

// Unlike StartProcess and StopProcess, this saves nothing and always reports success.
base::Error Services::RestartProcess(int64_t id) {
  base::log::Debug("Restart process", {{"id", id}});
  table_.RestartProcess(id);
  return {};
}

// Names are compared trimmed and folded, so " Main " and "main" clash, while a blank name never
// clashes with anything. The profile with the given id is skipped, so that an edit may keep its
// own name.
bool Services::hasProfileWithName(const std::string& name, int64_t id) const {
  std::string trimmed = TrimText(name);
  if (trimmed.empty()) return false;
  std::u32string folded = Fold(trimmed);
  for (const auto& el : Profiles().GetProfileList()) {
    if (!el || el->Id == id) continue;
    auto p = Profiles().CopyProfile(el->Id);
    // The profile may have been deleted since the list was taken, hence the test for null.
    if (p && Fold(TrimText(p->Name)) == folded) return true;
  }
  return false;
}

base::Error Services::AddProfile(std::shared_ptr<ffprofile::Profile> profile, int64_t id) {
  if (hasProfileWithName(profile->Name, id)) return ErrProfileNameExists;
  if (id > 0) {
    base::log::Debug("Update profile", {{"id", id}});
    // A save of what is stored already (an editor saved without a change)
    // keeps the profile, its id and its streams as they are: replacing it
    // would restart the running streams and start every stopped one. The
    // variables are not compared: they are derived from the command.
    if (auto stored = Profiles().CopyProfile(id)) {
      if (stored->Name == profile->Name && stored->Command == profile->Command &&
          stored->Application == profile->Application && stored->Type == profile->Type)
        return {};
    }
    // A changed profile is replaced, not edited: its streams are stopped and noted, the new
    // profile is added, the streams are pointed at it and then started. If profile 4 serves
    // streams 7 and 9 and the new id is 12, both run on 12 afterwards. The old profile must go
    // last, because DeleteProfile stops and unsets every stream still pointing at it.
    std::vector<int64_t> streams = table_.StopProcessByProfile(id);
    int64_t new_id = Profiles().AddProfile(profile);
    table_.GlobalChangeProfile(id, new_id);
    for (int64_t s : streams) table_.StartProcess(s);
    (void)DeleteProfile(id);  // it saves; the save below answers for both
  } else {
    base::log::Debug("Add profile");
    Profiles().AddProfile(profile);
  }
  return SaveConfig();
}

base::Error Services::DeleteProfile(int64_t id) {
  base::log::Debug("Delete profile", {{"id", id}});
  Profiles().DeleteProfile(id);
  // Stopping comes before unsetting, since the streams are found through the profile id that
  // UnsetProfile removes.
  table_.StopProcessByProfile(id);
  table_.UnsetProfile(id);
  return SaveConfig();
}

base::Error Services::LoadTriggers() {
  config::ConfigStore::Locked cfg = store_.Lock();
  if (cfg->triggers.is_array()) {
    for (const auto& v : cfg->triggers.as_array()) {
      auto t = std::make_shared<triggers::CustomTrigger>();
      if (auto err = triggers::CustomTrigger::FromJson(v, *t)) return err;
      if (auto err = t->RegularError()) {
        base::log::Warn("Regular expression of a custom trigger does not compile, it never matches",
                        {{"id", t->Id}, {"name", t->Name}, {"error", err.Text()}});
      }
      // A trigger whose expression does not compile is still added, so the next save does not drop
      // it.
      Triggers().AddCustomTrigger(t);
    }
  }
  // Set only after every trigger has been decoded. An early return leaves it unset, and later
  // saves then keep the stored triggers instead of writing a partial list.
  triggers_loaded_ = true;
  return {};
}

base::Error Services::LoadProcess(boost::asio::io_context& io,
                                  const std::shared_ptr<base::Context>& ctx,
                                  std::chrono::milliseconds period) {
  // Everything is decoded under the lock before any stream is added, so one bad entry means that
  // none is loaded. The adding itself runs after the lock is released.
  std::vector<std::shared_ptr<ProcDesc>> descs;
  int64_t restart_limit, start_delay;
  {
    config::ConfigStore::Locked cfg = store_.Lock();
    restart_limit = cfg->restart_limit;
    start_delay = cfg->start_delay;
    if (cfg->process.is_array()) {
      for (const auto& v : cfg->process.as_array()) {
        auto d = std::make_shared<ProcDesc>();
        if (auto err = ProcDesc::FromJson(v, *d))
          return base::Wrap("failed to decode process", err);
        descs.push_back(std::move(d));
      }
    }
  }
  // Both settings have to be in place before the first AddProcess below.
  table_.SetDefaultRestartLimit(static_cast<int>(restart_limit));
  table_.SetStartDelayStep(std::chrono::milliseconds(start_delay));
  for (auto& d : descs) {
    base::log::Info("Load process", {{"name", d->Name}});
    auto [id, err] = table_.AddProcess(d);
    if (err) {
      // The delay step is taken back on this path too, so it does not outlast the loading. Streams
      // added before the failing one stay in the table, and the ticker is not started.
      table_.UnsetStartDelay();
      return err;
    }
  }
  table_.UnsetStartDelay();
  // The list is made from the views the streams' loops published, each
  // loop reading its own children; a row may wait for a fresh reading from
  // its stream's loop, so the list is made on the blocking pool, never on a
  // loop. While anyone takes pushes each tick refreshes it (unless a request
  // just did), so the status routes find it current; with no one, nothing is
  // made, and the streams' loops stop reading their children once nobody
  // asks (a status route then makes the list itself, off the loops). A
  // client that joins gets the list from the next tick on.
  auto& pool = table_.Engine()->runtime.Blocking();
  // Both the tick and the posted work use this object, so it must outlive the ticker and whatever
  // is still queued on the pool.
  base::StartTicker(
      io, [period] { return period; },
      [this, &pool, period] {
        if (push_.Subscribers()->Size() == 0) return;
        boost::asio::post(pool, [this, period] {
          socket_mgmt::SocketData d;
          // With a period of 2000 ms, a list made within the last 1000 ms is accepted as it is.
          d.DP = *ProcessDisplayListText(period / 2);
          (void)d.SendToSocket(push_);  // never fails: our encoder has no error
        });
      },
      ctx, clock_);
  return {};
}

}  // namespace services
