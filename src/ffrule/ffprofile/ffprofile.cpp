/*
 * Turns a profile's template into a program and its arguments, and keeps a service's profiles in a
 * mutex-guarded list. The build drops comment lines, removes the program word, cuts off the
 * declarations, fills in the values and splits the result, in that order. The store changes its
 * records under its mutex and gives readers copies; to build a command it copies the profile under
 * the lock and works on the copy after the release. Changes to the list also raise a change count.
 */
#include "ffrule/ffprofile/ffprofile.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/json.hpp>

#include "base/json_record.h"
#include "base/strings.h"

namespace ffrule::ffprofile {

namespace {

// Drops the lines whose trimmed text begins with "//", each line taken with
// its line feed.
std::string removeComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (!base::TrimSpace(line).starts_with("//")) out.append(line);
    pos = end;
  }
  return out;
}

// Arguments: a double-quoted stretch is one argument, other arguments are
// runs of non-white-space; an empty pair of quotes gives none.
std::vector<std::string> splitPreserveQuotes(const std::string& text) {
  // The quoted form is tried first at each position. A quote inside a word opens nothing: key="a
  // b" gives the two arguments key="a and b.
  static const re2::RE2 re(R"re("([^"]*)"|(\S+))re");
  std::vector<std::string> args;
  re2::StringPiece input(text);
  std::string quoted, word;
  while (re2::RE2::FindAndConsume(&input, re, &quoted, &word)) {
    // The group that did not match comes back empty, so an empty quoted means either a plain word
    // or a bare pair of quotes, which is skipped below.
    const std::string& arg = !quoted.empty() ? quoted : word;
    if (arg.empty()) continue;
    // Strips quotes at the ends of a word. A word of quotes alone, such as an unpaired one at the
    // end, becomes an empty argument.
    size_t b = arg.find_first_not_of('"');
    if (b == std::string::npos) {
      args.emplace_back();
      continue;
    }
    size_t e = arg.find_last_not_of('"');
    args.push_back(arg.substr(b, e - b + 1));
  }
  return args;
}

}  // namespace

base::Result<StartCommand> Profile::MakeStartComand(
    const variables::VariablesValueMap& values, const std::string& main_application,
    const ffaplications::ApplicationStore* apps) const {
  std::string text(base::TrimSpace(removeComments(Command)));
  if (text.empty()) return {{}, base::Error::New("empty startup comand (Danger profile)")};

  // The program is chosen below, not by the template: "/opt/bin/ffmpeg -y" leaves "-y". A first
  // word without ffmpeg in it stays and becomes an argument.
  static const re2::RE2 program_word(R"(^(\S*ffmpeg\S*)\s*)");
  re2::RE2::Replace(&text, program_word, "");

  // Both cuts come before the values go in, so a value that contains WHERE or NAME is not cut. The
  // two parts may stand in either order.
  if (size_t where = text.find("WHERE"); where != std::string::npos) text.resize(where);
  if (size_t name = text.find("NAME"); name != std::string::npos) text.resize(name);

  // Joins continued lines by removing the backslash and line feed, adding no space.
  for (size_t pos; (pos = text.find("\\\n")) != std::string::npos;) text.erase(pos, 2);

  // Filled in before the split, so a fragment such as "-gpu 0" becomes two arguments, and a value
  // with spaces stays whole only inside quotes.
  text = values.ReplaceValue(std::move(text), Variables);

  StartCommand cmd;
  cmd.Args = splitPreserveQuotes(text);
  cmd.Program = main_application;
  // An id that the store does not hold falls back to the main application.
  if (Application && apps) {
    auto [found, path] = apps->GetApplicationById(*Application);
    if (found) cmd.Program = path;
  }
  return {std::move(cmd), {}};
}

void Profile::CalcNames() {
  size_t pos = 0;
  while (pos <= Command.size()) {
    size_t nl = Command.find('\n', pos);
    std::string_view line = std::string_view(Command).substr(
        pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // The word must start the line, with no blanks before it. NAME "Remove sound" gives Remove
    // sound; without a closing quote the rest of the line is taken, and without any quote the name
    // stays.
    if (line.starts_with("NAME")) {
      size_t q1 = line.find('"');
      if (q1 != std::string_view::npos) {
        size_t q2 = line.find('"', q1 + 1);
        Name = std::string(line.substr(
            q1 + 1, q2 == std::string_view::npos ? std::string_view::npos : q2 - q1 - 1));
      }
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
}

base::Error Profile::CalсVars() { return Variables.FindVariables(Command); }

FFV_JSON_RECORD(Profile, ("profile", "Profile"), (Name, "name"), (Command, "command"),
                (Application, "application"), (Variables, "variable"),
                (Type, "profile_type", base::json::kOmitEmpty))
FFV_JSON_CODEC(Profile)

FFV_JSON_RECORD(ProfileListElement, ("profiles", "ProfileListElement"), (Id, "id"),
                (Profile, "profile"))
FFV_JSON_CODEC(ProfileListElement)

base::Error FromJson(const boost::json::value& v, ProfileList& out) {
  return base::json::ReadList(v, "profiles", out);
}

// Skips null elements and those without a profile, so callers may use el->Profile unchecked. The
// result is the live record, to be used only while mu_ is held.
std::shared_ptr<ProfileListElement> ProfileStore::FindLocked(int64_t id) const {
  for (const auto& el : list_) {
    if (el && el->Profile && el->Id == id) return el;
  }
  return nullptr;
}

void ProfileStore::LoadProfile(ProfileList list) {
  base::MutexLock lock(mu_);
  list_ = std::move(list);
  changes_++;
  for (const auto& el : list_) {
    if (el) counter_ = std::max(counter_, el->Id);
  }
}

bool ProfileStore::MakeStartupList() {
  base::MutexLock lock(mu_);
  if (!list_.empty()) return false;
  list_ = BuiltinProfiles();
  // The last id BuiltinProfiles gives; the next profile gets 9.
  counter_ = 8;
  changes_++;
  return true;
}

// Uses up the id it returns: a following AddProfile gets a later one.
int64_t ProfileStore::GetNextProfID() {
  base::MutexLock lock(mu_);
  return ++counter_;
}

int64_t ProfileStore::AddProfile(std::shared_ptr<Profile> profile) {
  // Derive outside the lock: the template is the caller's until appended.
  profile->Variables.Variable = variables::findVariablesFromInput(profile->Command).value;
  base::MutexLock lock(mu_);
  int64_t id = ++counter_;
  list_.push_back(std::make_shared<ProfileListElement>(ProfileListElement{id, std::move(profile)}));
  changes_++;
  return id;
}

bool ProfileStore::DeleteProfile(int64_t id) {
  base::MutexLock lock(mu_);
  // Unlike FindLocked, this also finds an element whose profile is null.
  auto it =
      std::find_if(list_.begin(), list_.end(), [&](const auto& el) { return el && el->Id == id; });
  if (it == list_.end()) return false;
  list_.erase(it);
  changes_++;
  return true;
}

bool ProfileStore::UpdateProfileDirect(int64_t id, const std::string& name,
                                       const std::string& command) {
  // Parsing needs no store state, so it runs before the lock; a declaration error is dropped.
  auto vars = variables::findVariablesFromInput(command).value;
  base::MutexLock lock(mu_);
  auto el = FindLocked(id);
  if (!el) return false;
  el->Profile->Name = name;
  el->Profile->Command = command;
  el->Profile->Variables.Variable = std::move(vars);
  changes_++;
  return true;
}

ProfileList ProfileStore::GetProfileList() const {
  base::MutexLock lock(mu_);
  ProfileList out;
  out.reserve(list_.size());
  for (const auto& el : list_) {
    if (!el) {
      // A null element is kept, so the copy has the same positions as the list.
      out.push_back(nullptr);
      continue;
    }
    auto copy = std::make_shared<ProfileListElement>();
    copy->Id = el->Id;
    if (el->Profile) copy->Profile = std::make_shared<Profile>(*el->Profile);
    out.push_back(std::move(copy));
  }
  return out;
}

std::optional<Profile> ProfileStore::CopyProfile(int64_t id) const {
  base::MutexLock lock(mu_);
  auto el = FindLocked(id);
  if (!el) return std::nullopt;
  return *el->Profile;
}

base::Result<int64_t> ProfileStore::GetIdProfileByCmd(const std::string& command) const {
  base::MutexLock lock(mu_);
  for (const auto& el : list_) {
    if (el && el->Profile && el->Profile->Command == command) return {el->Id, {}};
  }
  return {0, base::Error::New("profile not found")};
}

std::pair<std::vector<int64_t>, ffaplications::Applications> ProfileStore::UpdateAlterApp(
    const std::vector<ffaplications::Application>& applications) {
  // Changes the applications before mu_ is taken; the lookups below then take the applications'
  // lock inside mu_, the order the class prescribes.
  auto [ids, apps] = apps_.UpdateApplications(applications);
  base::MutexLock lock(mu_);
  for (const auto& el : list_) {
    if (!el || !el->Profile || !el->Profile->Application) continue;
    if (apps_.GetApplicationById(*el->Profile->Application).first) continue;
    el->Profile->Application.reset();
    if (std::find(ids.begin(), ids.end(), el->Id) == ids.end()) ids.push_back(el->Id);
  }
  changes_++;
  return {ids, apps_.GetAplications()};
}

std::optional<base::Result<StartCommand>> ProfileStore::MakeStartComand(
    int64_t id, const variables::VariablesValueMap& values) const {
  std::optional<Profile> profile;
  std::string main;
  {
    base::MutexLock lock(mu_);
    auto el = FindLocked(id);
    if (!el) return std::nullopt;
    profile = *el->Profile;
    main = main_application_;
  }
  // Runs on the copy without mu_; the alternative application's path is looked up at this moment.
  return profile->MakeStartComand(values, main, &apps_);
}

void ProfileStore::SetMainApplication(const std::string& path) {
  base::MutexLock lock(mu_);
  main_application_ = path;
}

std::string ProfileStore::GetMainApplication() const {
  base::MutexLock lock(mu_);
  return main_application_;
}

}  // namespace ffrule::ffprofile
