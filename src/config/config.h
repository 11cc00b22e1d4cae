// The configuration file: one JSON record holding every setting and list of
// the system, decoded at start (LoadConfig) and rewritten whole after every
// change (SaveConfig) through a temporary file and an atomic rename, with
// optional rotating backups of the previous file. The record and every save
// are guarded by one mutex (ConfigMutex); the lock is not re-entrant, so a
// change made under it saves with SaveConfigLocked.
#pragma once
#include <boost/json/value.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/client_interfaces/client_interfaces.h"
#include "ffrule/autoinput/autoinput.h"
#include "ffrule/ffprofile/ffprofile.h"

namespace config {

struct ConfigBackup {
  bool is_enable = false;
  std::string backup_suffix = ".config.json.back";
  std::string backup_path = "./";
  int64_t num_of_backups = 2;

  // Copies the current file to a new backup and prunes the oldest; does
  // nothing while backups are off.
  base::Error BackupConfig() const;
  base::Error cleanupOldBackups() const;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, ConfigBackup& out);
};

struct Config {
  std::string user;
  std::string db_path;
  std::string password;
  std::string listen;
  std::string application;
  std::optional<ffrule::ffprofile::ffaplications::Applications> alternative_applications;
  int64_t log_clear_time = 0;
  std::string api_key;
  // The key that signs login tokens: a secret of the installation, made at
  // load when empty, never logged or shown.
  std::string token_signing_key;
  std::optional<client_interfaces::ClientInterfaces> interfaces;
  // The stream descriptions, kept as stored until the process table owns them.
  boost::json::value process = boost::json::array();
  // The stream list as the process table last wrote it, laid out for its
  // place in the file (two blanks, depth 1); written instead of `process`
  // once set.
  std::string process_json;
  ffrule::ffprofile::ProfileList profiles;
  // Child servers and custom triggers, kept as stored while no registry owns
  // them (null when absent).
  boost::json::value servers;
  std::shared_ptr<ffrule::autoinput::AutoInput> auto_input;
  std::optional<ConfigBackup> config_backup;
  boost::json::value triggers;
  std::string directory;
  bool directory_show = false;
  std::string working_directory;
  int64_t start_delay = 0;
  int64_t restart_limit = 0;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, Config& out);
};

// What a save hands to the parts that keep their own copies, and how the
// owners of lists refresh the record before it is written. Installed by
// start-up as the owners come up; each runs under the configuration mutex.
struct SaveHooks {
  // The request checks' copies of the API key, the signing key and the
  // file-area switch.
  std::function<void(const std::string& api_key, const std::string& signing_key, bool directory_show)>
      secrets;
  // The process table's default restart limit.
  std::function<void(int64_t)> restart_limit;
  // Refreshers of owned lists (process table, servers, triggers).
  std::vector<std::function<void(Config&)>> refresh;
};

// The one mutex of the record and of every save.
std::mutex& ConfigMutex();
// The package-wide record. Read or change it under ConfigMutex(), except the
// values nothing changes after start-up.
Config& Get();
void SetHooks(SaveHooks hooks);
// Adds a refresher (an owner took over its list).
void AddRefresh(std::function<void(Config&)> fn);

// Reads and decodes the file, fills the defaults, hands the profiles and
// applications to their lists, installs the built-in profiles and makes the
// keys when missing (saving then). An error of opening, reading or decoding
// is returned as it is and nothing is written.
base::Error LoadConfig(const std::string& path);
// Refreshes the owned parts and rewrites the file (takes ConfigMutex).
base::Error SaveConfig();
// The same, for a caller that already holds ConfigMutex.
base::Error SaveConfigLocked();
// Writes one record to one path: folder made, encoded with two-blank
// indentation, written to ".config-*.tmp" (mode 0600) beside it, fsynced and
// renamed over the path; on failure the old file stays and no temporary is
// left behind.
base::Error marshalAndSave(const std::string& path, const Config& record);
// Local time as ddmmyy-hhmmss.
std::string generateBackupName();
// 32 random bytes as 64 lower-case hex digits.
std::string generateRandomAPIKey();
// Sets a new API key, saves and returns it (takes ConfigMutex).
std::string RegenerateAPIKey();
// The first configuration file for a new installation.
base::Error MakeStrartupConfig(const std::string& path, const std::string& db_path, int port,
                               const std::string& working_directory);

// Forgets the record, the path and the hooks (tests only).
void ResetForTest();

}  // namespace config
