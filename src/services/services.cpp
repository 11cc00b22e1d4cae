#include "services/services.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <mutex>
#include <random>

#include "base/log.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "config/config.h"

namespace services {

namespace ffprofile = ffrule::ffprofile;
namespace storage = ffrule::storage;

const base::Error ErrProfileNameExists = base::Error::New("profile with this name already exists");

namespace {

std::string TrimText(const std::string& s) { return std::string(base::TrimSpace(s)); }

// Guarded by mu: the registry hook and the push settings.
std::mutex mu;
std::shared_ptr<ServerRegistry> registry;
std::function<void(std::string)> list_push;
std::chrono::milliseconds list_period{500};

// Seeded once with the time in nanoseconds; draws under its own lock.
std::mutex copy_mu;
std::mt19937_64 copySuffixSource(static_cast<uint64_t>(
    std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count()));
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string CopySuffix() {
  std::lock_guard lock(copy_mu);
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string s;
  for (int i = 0; i < 6; i++) s += kAlphabet[pick(copySuffixSource)];
  return s;
}

// Case folding for names: ASCII, Latin-1, Greek and Cyrillic letters, which
// covers the languages of the UI.
std::u32string Fold(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = 0;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F), n = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), n = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F), n = 4;
    } else {
      cp = c, n = 1;
    }
    i += n;
    if (cp >= 'A' && cp <= 'Z') cp += 32;
    else if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) cp += 32;
    else if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) cp += 32;
    else if (cp >= 0x410 && cp <= 0x42F) cp += 32;
    else if (cp >= 0x400 && cp <= 0x40F) cp += 80;
    out += cp;
  }
  return out;
}

void ensureDirectProfile(ProcDesc& desc) {
  std::string name = "PROFILE FOR " + TrimText(desc.Name);
  if (desc.Profile <= 0 || !ffprofile::UpdateProfileDirect(desc.Profile, name, desc.DirectCommand)) {
    auto p = std::make_shared<ffprofile::Profile>();
    p->Name = name;
    p->Command = desc.DirectCommand;
    desc.Profile = ffprofile::AddProfile(p);
  }
  desc.DirectCommand.clear();
}

std::atomic<storage::ProcessTable*> table{nullptr};

std::shared_ptr<ServerRegistry> Registry() {
  std::lock_guard lock(mu);
  return registry;
}

}  // namespace

void UseTable(storage::ProcessTable* t) { table.store(t); }

storage::ProcessTable& Table() { return *table.load(); }

void SetServerRegistry(std::shared_ptr<ServerRegistry> r) {
  std::lock_guard lock(mu);
  registry = std::move(r);
}

base::Error SaveConfig() {
  std::lock_guard lock(config::ConfigMutex());
  // Each description is encoded once, straight into its place in the file.
  std::string list;
  {
    base::JsonWriter w(list, 2, 1);
    Table().WriteProcessDesc(w);
  }
  config::Get().process_json = std::move(list);
  return config::SaveConfigLocked();
}

std::string ProcessDisplayListJson() {
  base::log::Debug("Get process display process list");
  std::string out;
  // About 150 bytes per idle stream: one allocation for a big table.
  out.reserve(Table().ProcessCount() * 160 + 16);
  base::JsonWriter w(out);
  Table().WriteDisplayProcessList(w);
  return out;
}

std::vector<storage::DescPtr> GetProcessList(const std::optional<std::string>& group) {
  base::log::Debug("Get process list");
  auto all = Table().GetProcessDesc();
  if (!group) return all;
  std::vector<storage::DescPtr> out;
  for (const auto& d : all) {
    if (d->Group == *group) out.push_back(d);
  }
  return out;
}

storage::DescPtr GetProcessEnriched(int64_t id) {
  auto desc = Table().GetProcess(id);
  if (!desc || !desc->IsDirectProfile || desc->Profile <= 0) return desc;
  auto profile = ffprofile::CopyProfile(desc->Profile);
  if (!profile) return desc;
  auto copy = std::make_shared<ProcDesc>(*desc);
  copy->DirectCommand = profile->Command;
  return copy;
}

base::Result<int64_t> AddProcess(std::shared_ptr<ProcDesc> desc) {
  if (desc->IsDirectProfile) ensureDirectProfile(*desc);
  auto [id, err] = Table().AddProcess(desc);
  if (err) return {id, base::Wrap("failed to add process", err)};
  if (auto serr = SaveConfig()) return {id, base::Wrap("failed to save config", serr)};
  return {id, {}};
}

base::Result<int64_t> UpdateProcess(std::shared_ptr<ProcDesc> desc, int64_t id) {
  base::log::Debug("Update process", {{"id", id}});
  auto old = Table().GetProcess(id);
  if (desc->IsDirectProfile) {
    if (old && old->IsDirectProfile && old->Profile > 0) desc->Profile = old->Profile;
    ensureDirectProfile(*desc);
  }
  if (old && old->ServerId > 0) {
    if (auto r = Registry()) {
      r->DeleteProcessPair(id);
      if (!r->IsServerExist(old->ServerId) || r->IsServerStoped(old->ServerId)) {
        Table().DeleteServerFromProcess(id);
      }
    }
  }
  auto [new_id, err] = Table().UpdateProcess(desc, id);
  if (err) return {new_id, base::Wrap("failed to update process", err)};
  if (auto serr = SaveConfig()) return {new_id, base::Wrap("failed to save config", serr)};
  return {new_id, {}};
}

base::Error DeleteProcess(int64_t id) {
  base::log::Debug("Delete process", {{"id", id}});
  if (auto d = Table().GetProcess(id); d && d->IsDirectProfile && d->Profile > 0) {
    ffprofile::DeleteProfile(d->Profile);
  }
  Table().DeleteProcess(id);
  return SaveConfig();
}

base::Result<std::shared_ptr<ProcDesc>> CopyProcess(int64_t id) {
  base::log::Debug("Copy process", {{"id", id}});
  auto src = Table().GetProcess(id);
  if (!src) return {nullptr, base::Errorf("process with id {} not found", id)};
  auto copy = std::make_shared<ProcDesc>(*src);
  copy->Id = 0;
  copy->IsActive = false;
  copy->Name = fmt::format("{} #{}", src->Name, CopySuffix());
  if (copy->IsDirectProfile && copy->Profile > 0) {
    if (auto p = ffprofile::CopyProfile(copy->Profile)) copy->DirectCommand = p->Command;
    copy->Profile = 0;
    ensureDirectProfile(*copy);
  }
  auto [new_id, err] = Table().AddProcess(copy);
  if (err) return {nullptr, base::Wrap("failed to copy process", err)};
  copy->Id = new_id;
  if (auto serr = SaveConfig()) {
    return {copy, base::Wrap("failed to save config after copying process", serr)};
  }
  return {copy, {}};
}

base::Error StartProcess(int64_t id) {
  base::log::Debug("Start process", {{"id", id}});
  Table().StartProcess(id);
  return SaveConfig();
}

base::Error StopProcess(int64_t id) {
  base::log::Debug("Stop process", {{"id", id}});
  Table().StopProcess(id);
  return SaveConfig();
}

base::Error RestartProcess(int64_t id) {
  base::log::Debug("Restart process", {{"id", id}});
  Table().RestartProcess(id);
  return {};
}

bool hasProfileWithName(const std::string& name, int64_t id) {
  std::string trimmed = TrimText(name);
  if (trimmed.empty()) return false;
  std::u32string folded = Fold(trimmed);
  for (const auto& el : ffprofile::GetProfileList()) {
    if (!el || el->Id == id) continue;
    auto p = ffprofile::CopyProfile(el->Id);
    if (p && Fold(TrimText(p->Name)) == folded) return true;
  }
  return false;
}

base::Error AddProfile(std::shared_ptr<ffprofile::Profile> profile, int64_t id) {
  if (hasProfileWithName(profile->Name, id)) return ErrProfileNameExists;
  if (id > 0) {
    base::log::Debug("Update profile", {{"id", id}});
    std::vector<int64_t> streams = Table().StopProcessByProfile(id);
    int64_t new_id = ffprofile::AddProfile(profile);
    Table().GlobalChangeProfile(id, new_id);
    for (int64_t s : streams) Table().StartProcess(s);
    (void)DeleteProfile(id);
  } else {
    base::log::Debug("Add profile");
    ffprofile::AddProfile(profile);
  }
  return SaveConfig();
}

base::Error DeleteProfile(int64_t id) {
  base::log::Debug("Delete profile", {{"id", id}});
  ffprofile::DeleteProfile(id);
  Table().StopProcessByProfile(id);
  Table().UnsetProfile(id);
  return SaveConfig();
}

void SetListPush(std::function<void(std::string)> push) {
  std::lock_guard lock(mu);
  list_push = std::move(push);
}

void SetListPushPeriod(std::chrono::milliseconds period) {
  std::lock_guard lock(mu);
  list_period = period;
}

base::Error LoadProcess(boost::asio::io_context& ioc, const std::shared_ptr<base::Context>& ctx) {
  std::vector<std::shared_ptr<ProcDesc>> descs;
  int64_t restart_limit, start_delay;
  {
    std::lock_guard lock(config::ConfigMutex());
    const auto& cfg = config::Get();
    restart_limit = cfg.restart_limit;
    start_delay = cfg.start_delay;
    if (cfg.process.is_array()) {
      for (const auto& v : cfg.process.as_array()) {
        auto d = std::make_shared<ProcDesc>();
        if (auto err = ProcDesc::FromJson(v, *d)) return base::Wrap("failed to decode process", err);
        descs.push_back(std::move(d));
      }
    }
  }
  Table().SetDefaultRestartLimit(static_cast<int>(restart_limit));
  Table().SetStartDelayStep(std::chrono::milliseconds(start_delay));
  for (auto& d : descs) {
    base::log::Info("Load process", {{"name", d->Name}});
    auto [id, err] = Table().AddProcess(d);
    if (err) {
      Table().UnsetStartDelay();
      return err;
    }
  }
  Table().UnsetStartDelay();
  std::chrono::milliseconds period;
  {
    std::lock_guard lock(mu);
    period = list_period;
  }
  // The list reads every running child's /proc files: it is made on the
  // blocking pool, never on a loop.
  auto& pool = Table().Engine()->runtime.Blocking();
  base::StartTicker(
      ioc, [period] { return period; },
      [&pool] {
        std::function<void(std::string)> push;
        {
          std::lock_guard lock(mu);
          push = list_push;
        }
        if (push) boost::asio::post(pool, [push] { push(ProcessDisplayListJson()); });
      },
      ctx);
  return {};
}

}  // namespace services
