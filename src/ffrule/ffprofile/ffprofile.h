// Profiles: named ffmpeg command templates, the store of one service's
// ordered list of them with its id counter, the main application and the
// alternative applications, the eight built-in profiles, and the build of a
// stream's command from a template and its values.
#pragma once
#include <atomic>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "ffrule/ffprofile/ffaplications/ffaplications.h"
#include "ffrule/ffprofile/variables/variables.h"

namespace ffrule::ffprofile {

// The program to run and its arguments.
struct StartCommand {
  std::string Program;  // a path, or a bare name looked up in PATH
  std::vector<std::string> Args;
};

using ProfileType = std::string;

struct Profile {
  std::string Name;
  std::string Command;                 // the template
  std::optional<int64_t> Application;  // alternative application id; none: main
  variables::VariableArray Variables;  // JSON "variable"
  ProfileType Type;                    // JSON "profile_type", left out when empty

  // The command for a stream's values, run by `main_application` or by the
  // profile's alternative application when `apps` holds it. Fails only for
  // an empty template ("empty startup comand (Danger profile)"); a missing
  // executable is found when the command is started.
  base::Result<StartCommand> MakeStartComand(
      const variables::VariablesValueMap& values, const std::string& main_application = "ffmpeg",
      const ffaplications::ApplicationStore* apps = nullptr) const;
  // Sets the name from the template's "NAME" lines (the last one wins).
  void CalcNames();
  // Derives the variables from the command; the declaration error.
  base::Error CalсVars();

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, Profile& out);
};

struct ProfileListElement {
  int64_t Id = 0;
  std::shared_ptr<::ffrule::ffprofile::Profile> Profile;  // may be null in a stored file

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, ProfileListElement& out);
};

using ProfileList = std::vector<std::shared_ptr<ProfileListElement>>;
// A stored profile list; every element a record (null is refused).
base::Error FromJson(const boost::json::value& v, ProfileList& out);

// The profile list of one service with its id counter (never below an id
// in the list), the main application and the alternative applications.
// Safe from any thread: one mutex guards the list, its counter, the main
// application and the fields of the records it holds; the records never
// leave it: readers get copies.
class ProfileStore {
 public:
  ProfileStore() = default;
  ProfileStore(const ProfileStore&) = delete;
  ProfileStore& operator=(const ProfileStore&) = delete;

  ffaplications::ApplicationStore& Applications() { return apps_; }
  const ffaplications::ApplicationStore& Applications() const { return apps_; }

  // Installs the configured list as it is and raises the counter to its
  // highest id.
  void LoadProfile(ProfileList list);
  // When the list is empty, installs the eight built-in profiles (ids 1 to 8)
  // and returns true; otherwise changes nothing and returns false.
  bool MakeStartupList();
  int64_t GetNextProfID();
  // Appends the profile under the next id with its variables derived from its
  // command (any given variables are replaced); returns the id. The store
  // keeps the record: the caller no longer changes it.
  int64_t AddProfile(std::shared_ptr<Profile> profile);
  bool DeleteProfile(int64_t id);
  bool UpdateProfileDirect(int64_t id, const std::string& name, const std::string& command);
  // A copy of the list, in order.
  ProfileList GetProfileList() const;
  // A copy of the profile's fields; none when no profile has the id.
  std::optional<Profile> CopyProfile(int64_t id) const;
  // The first profile whose command equals `command` byte for byte, else the
  // error "profile not found".
  base::Result<int64_t> GetIdProfileByCmd(const std::string& command) const;
  // Replaces the alternative applications and detaches every profile whose
  // application vanished; the detached profiles' ids and the applications.
  std::pair<std::vector<int64_t>, ffaplications::Applications> UpdateAlterApp(
      const std::vector<ffaplications::Application>& applications);
  // The command of the profile `id` for `values`; none when no profile has
  // the id.
  std::optional<base::Result<StartCommand>> MakeStartComand(
      int64_t id, const variables::VariablesValueMap& values) const;

  // The main ffmpeg executable ("ffmpeg" until start-up sets it).
  void SetMainApplication(const std::string& path);
  std::string GetMainApplication() const;

  // Raised on every change of the list (what the list routes show).
  const std::atomic<uint64_t>& Changes() const { return changes_; }

 private:
  std::shared_ptr<ProfileListElement> FindLocked(int64_t id) const FFV_REQUIRES(mu_);

  // Taken before the applications' own lock when both are.
  mutable base::Mutex mu_;
  ProfileList list_ FFV_GUARDED_BY(mu_);
  int64_t counter_ FFV_GUARDED_BY(mu_) = 0;
  std::string main_application_ FFV_GUARDED_BY(mu_) = "ffmpeg";
  ffaplications::ApplicationStore apps_;  // locks itself
  std::atomic<uint64_t> changes_{0};      // raised under mu_
};

// The eight built-in profiles, ids 1 to 8, variables derived.
ProfileList BuiltinProfiles();

}  // namespace ffrule::ffprofile
