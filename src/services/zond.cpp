// The child side of the parent-child protocol: what a parent's start, stop
// and check of a command text do here.
#include <fmt/format.h>

#include "base/log.h"
#include "morvo_claster/auto_create/auto_create.h"
#include "services/services.h"

namespace services {

namespace auto_create = morvo_claster::auto_create;
namespace ffprofile = ffrule::ffprofile;

namespace {

// Joins the texts with single spaces inside brackets for the log: "a" and "b" give "[a b]", an
// empty list gives "[]".
std::string ListText(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); i++) {
    if (i) out += ' ';
    out += texts[i];
  }
  return out + "]";
}

}  // namespace

base::Result<int64_t> Services::AddProcessZond(const std::string& command,
                                               const std::string& application) {
  base::MutexLock zond(zond_mu_);
  // Registered even when the command already has a profile, but the id goes only into a profile
  // created below; an existing one keeps its application.
  int64_t apl = application.empty() ? 0 : Profiles().Applications().AddAplication(application);
  base::log::Debug("Add process on zond", {{"cmd", command}});

  auto [profile_id, perr] = Profiles().GetIdProfileByCmd(command);
  if (perr) {
    auto p = std::make_shared<ffprofile::Profile>();
    p->Name = auto_create::CreateProfileName(command);
    p->Command = command;
    p->Application = apl;
    profile_id = Profiles().AddProfile(p);
    // A failed save does not take the new profile out again, so a repeated call finds it by
    // command and goes on to the stream.
    if (auto err = SaveConfig()) return {0, base::Wrap("failed to save config", err)};
  }

  // The stream is looked up by the name made from the command, not by its profile, so a
  // differently named stream on the same profile is not reused.
  std::string name = auto_create::CreateProcessName(command);
  if (auto existing = table_.FindProcessByName(name)) {
    // Its start is queued whatever the save says: the answer is the stream.
    (void)StartProcess(existing->Id);
    return {existing->Id, {}};
  }
  auto desc = std::make_shared<ProcDesc>(ffrule::ffprocess::MakeCMDProcessDesc(name, profile_id));
  desc->RestartTime = 0;
  auto [id, err] = AddProcess(desc);
  if (err) return {id, base::Wrap("failed to add process", err)};
  // If this save fails, its error comes back unwrapped next to the id of a stream that has already
  // been added.
  return {id, SaveConfig()};
}

base::Error Services::StopProcessZond(const std::string& command) {
  base::log::Debug("Stop process on zond", {{"cmd", command}});
  auto [profile_id, err] = Profiles().GetIdProfileByCmd(command);
  base::log::Info("process stop", {{"profileId", err ? int64_t{0} : profile_id}});
  if (err) return base::Wrap("failed to get profile by cmd", err);
  table_.StopProcessByProfile(profile_id);
  return SaveConfig();
}

void Services::CheckProcessOnZond(const std::vector<std::string>& commands) {
  base::log::Debug("CheckProcessOnZond", {{"p", ListText(commands)}});
  // Starts as the whole list and loses one entry per known command; what remains is up for
  // deletion. With profiles A, B, C and commands A, C, only B remains.
  ffprofile::ProfileList left = Profiles().GetProfileList();
  for (const auto& cmd : commands) {
    auto [id, err] = Profiles().GetIdProfileByCmd(cmd);
    if (err) {
      base::log::Error("failed to get profile by cmd", {{"cmd", cmd}, {"error", err.Text()}});
      continue;
    }
    // A command protects only the first profile that has it.
    for (auto it = left.begin(); it != left.end(); ++it) {
      if (*it && (*it)->Id == id) {
        left.erase(it);
        // Erasing invalidates the iterator, so the loop must end here.
        break;
      }
    }
  }
  for (const auto& el : left) {
    if (!el || !el->Profile || !el->Profile->Name.starts_with(auto_create::kProfilePrefix))
      continue;
    base::log::Info("Delete profile: ", {{"profile", el->Profile->Name}});
    // Runs before the profile's deletion, and is not undone if that fails.
    table_.DeleteProcessByProfile(el->Id);
    if (auto err = DeleteProfile(el->Id)) {
      base::log::Error("failed to delete profile: ", {{"error", err.Text()}});
      return;
    }
  }
}

}  // namespace services
