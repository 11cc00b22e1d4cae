// The configuration file: one JSON record holding every setting and list of
// the system, decoded at start (LoadConfig) and rewritten whole after every
// change through a temporary file and an atomic rename, with optional
// rotating backups of the previous file.
#pragma once
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "config/client_interfaces/client_interfaces.h"
#include "ffrule/autoinput/autoinput.h"
#include "ffrule/ffprofile/ffprofile.h"

namespace config {

struct ConfigBackup {
  bool is_enable = false;
  std::string backup_suffix = ".config.json.back";
  std::string backup_path = "./";
  int64_t num_of_backups = 2;

  // Copies the file at `config_path` to a new backup and prunes the oldest;
  // does nothing while backups are off. A backup is written whole under a
  // temporary name and then renamed to a name no other file has (saves
  // within one second get "-2", "-3"... after the time). The clean-up never
  // removes the configuration file itself, whatever the pattern matches.
  base::Error BackupConfig(const std::string& config_path) const;
  base::Error cleanupOldBackups(const std::string& config_path) const;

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

// The configuration store: the one Config record of the running service,
// the path of its file and the one mutex that guards both and every save.
// Made by start-up, which hands it to the parts that read or change the
// configuration.
// Thread-safety: safe from any thread. The record is reached only through a
// Locked handle, which holds the mutex for its life; the mutex is not
// re-entrant, so a change and the save that ends it go through one handle.
// The owners of lists (profile list, applications, registries, process
// table) take their own locks inside that hold, never the other way round.
class ConfigStore {
 public:
  ConfigStore() = default;
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The record under the store's mutex, held until the handle goes.
  class Locked {
   public:
    Config& operator*() const {
      store_->mu_.AssertHeld();
      return store_->record_;
    }
    Config* operator->() const {
      store_->mu_.AssertHeld();
      return &store_->record_;
    }

    // Backs up the file as it is (when backups are on; failures are
    // ignored) and writes the record as it stands: "empty file path" before
    // LoadConfig, else the error of the write. The parts that keep copies
    // of settings or own lists of the record are the caller's business: the
    // full save copies and refreshes them first, within the same hold.
    base::Error SaveConfig();
    // A new random API key in the record, saved with SaveConfig; the key
    // and the save's error (the key stays in the record either way, but
    // after a failed save the file still holds the old one). The key itself
    // is never logged.
    base::Result<std::string> RegenerateAPIKey();

   private:
    friend class ConfigStore;
    // The check cannot follow a hold handed out of Lock(), so the handle
    // takes and lets go of the mutex unseen, and each of its members says
    // it is held (AssertHeld) before it touches the record.
    explicit Locked(ConfigStore& s) FFV_NO_THREAD_SAFETY_ANALYSIS : store_(&s) {
      store_->mu_.Lock();
    }
    ConfigStore* store_;

   public:
    // A moved-from handle holds nothing.
    Locked(Locked&& o) noexcept : store_(std::exchange(o.store_, nullptr)) {}
    Locked& operator=(Locked&&) = delete;
    ~Locked() FFV_NO_THREAD_SAFETY_ANALYSIS {
      if (store_) store_->mu_.Unlock();
    }
  };
  Locked Lock() { return Locked(*this); }

  // Reads and decodes the file, fills the defaults, hands the profiles and
  // applications to their lists, installs the built-in profiles and makes
  // the keys when missing (saving then). An error of opening, reading or
  // decoding is returned as it is and nothing is written; a save that fails
  // gives "failed to save config: %w". Temporary copies that saves cut
  // short by a crash left beside the file (and in the backup folder) are
  // removed first. The request
  // checks learn the keys from the caller, which reads them afterwards.
  // The profiles and applications of the file go to `profiles`.
  base::Error LoadConfig(const std::string& path, ffrule::ffprofile::ProfileStore& profiles);

 private:
  base::Mutex mu_;
  Config record_ FFV_GUARDED_BY(mu_);
  std::string path_ FFV_GUARDED_BY(mu_);  // the path given to LoadConfig
};

// Writes one record to one path: missing folders made (0755; an existing
// folder keeps its mode), encoded with two-blank indentation, written to
// ".config-*.tmp" (mode 0600) beside it, fsynced, renamed over the path and
// the folder fsynced; on failure the old file stays and no temporary is
// left behind.
base::Error marshalAndSave(const std::string& path, const Config& record);
// The time on `clock`, local, as ddmmyy-hhmmss.
std::string generateBackupName(const base::Clock& clock = *base::Clock::System());
// 32 random bytes as 64 lower-case hex digits.
std::string generateRandomAPIKey();
// The first configuration file for a new installation.
base::Error MakeStrartupConfig(const std::string& path, const std::string& db_path, int port,
                               const std::string& working_directory);

}  // namespace config
