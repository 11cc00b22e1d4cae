// The domain operations behind the HTTP handlers: streams and profiles over
// the process table and the profile list, the hidden profiles of direct
// streams, the load of the configured streams and custom triggers at
// start-up, the 500-ms stream-list push (while anyone takes pushes), and
// the full configuration save that ends every change. Start-up makes one
// Services over the parts it built and hands it to the routes.
// Thread-safety: every member is safe from any thread. No lock is held
// across the tables' calls, except that the full save holds the
// configuration's mutex while it refreshes the record from the owners.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/atomic_shared.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/shared_text.h"
#include "config/config.h"
#include "config/credentials.h"
#include "ffrule/ffprocess/procdesc.h"
#include "ffrule/ffprofile/ffprofile.h"
#include "ffrule/storage/storage.h"

namespace boost::asio {
class io_context;
}

namespace database {
class Database;
}

namespace socket_mgmt {
class PushQueue;
}

namespace services {

using ffrule::ffprocess::ProcDesc;

// "profile with this name already exists"; test with Is.
extern const base::Error ErrProfileNameExists;

// How often the stream list goes to the WebSocket clients (and a parent's
// link) while any is connected; its tick then also refreshes what moves
// with time in the list the status routes answer.
inline constexpr std::chrono::milliseconds kListPushPeriod{500};
// The oldest those moving parts get in a route's answer: a request that
// finds the list older (nobody connected, or a tick late on a busy pool)
// has it made again off the loops.
inline constexpr std::chrono::milliseconds kListMaxAge = 2 * kListPushPeriod;

// What the stream operations and the full save need of the child-server
// registry; installed by start-up. Without one, no stream is treated as
// placed on a known server and the stored servers are written back as read.
class ServerRegistry {
 public:
  virtual ~ServerRegistry() = default;
  virtual void DeleteProcessPair(int64_t stream_id) = 0;
  virtual bool IsServerExist(int64_t server_id) = 0;
  virtual bool IsServerStoped(int64_t server_id) = 0;
  // Writes the servers as the configuration file stores them ("Servers"
  // and its list); false, writing nothing, while the registry does not own
  // them yet.
  virtual bool WriteServers(base::JsonWriter& w) = 0;
};

// The values of the configuration that the request checks keep copies of.
config::CheckSecrets CheckSecretsOf(const config::Config& cfg);

class Services {
 public:
  // Every part must outlive the Services and every task it starts.
  // The list pushes and the lists' ages are counted on `clock`.
  Services(ffrule::storage::ProcessTable& table, config::ConfigStore& store, database::Database& db,
           socket_mgmt::PushQueue& push, config::Credentials& checks,
           std::shared_ptr<base::Clock> clock = base::Clock::System());
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  ffrule::storage::ProcessTable& Table() const { return table_; }
  // The profiles the table's streams are built from.
  ffrule::ffprofile::ProfileStore& Profiles() const { return *table_.Engine()->profiles; }
  // The custom triggers the table's streams attach.
  ffrule::triggers::TriggerRegistry& Triggers() const { return *table_.Engine()->triggers; }
  ffrule::autoinput::PortPool& Ports() const { return *table_.Engine()->ports; }
  config::ConfigStore& Store() const { return store_; }
  database::Database& Database() const { return db_; }

  void SetServerRegistry(std::shared_ptr<ServerRegistry> registry);

  // The stream list (the status routes and the push) as JSON, null when
  // there is none: encoded once per change and shared; its CPU, memory,
  // uptime and next cron times are at most `max_age` old.
  // Off the loops only when the text may have to be made: a row may wait
  // for its stream's loop to read the child.
  base::SharedText::Text ProcessDisplayListText(
      base::SharedText::Duration max_age = kListMaxAge) const;
  // That text while nothing it shows has changed and its moving parts are
  // younger than kListMaxAge; null when it must be made again. Never waits:
  // for callers on a loop.
  base::SharedText::Text CurrentProcessDisplayListText() const;
  // Whether the calling thread may wait for a stream's loop (it runs no
  // loop), as the stream list and a stream's state may to read a child's
  // metrics afresh.
  static bool MayWaitForLoops();
  // Runs `work` on the blocking pool, where it may wait for the loops.
  void PostBlocking(std::function<void()> work) const;
  // Every description (the machine API's list), encoded once per change.
  base::SharedText::Text ProcessListText() const;
  // The profile list as its routes answer it, encoded once per change.
  base::SharedText::Text ProfileListText() const;
  // The trigger list, as `encode` writes it, encoded once per change of
  // the custom triggers.
  base::SharedText::Text TriggerListText(const std::function<void(std::string&)>& encode) const;
  // All descriptions, or those whose group equals `group` exactly.
  std::vector<ffrule::storage::DescPtr> GetProcessList(
      const std::optional<std::string>& group) const;
  // The description; a direct stream's copy carries its command.
  ffrule::storage::DescPtr GetProcessEnriched(int64_t id) const;
  base::Result<int64_t> AddProcess(std::shared_ptr<ProcDesc> desc);
  base::Result<int64_t> UpdateProcess(std::shared_ptr<ProcDesc> desc, int64_t id);
  base::Error DeleteProcess(int64_t id);
  base::Result<std::shared_ptr<ProcDesc>> CopyProcess(int64_t id);
  base::Error StartProcess(int64_t id);
  base::Error StopProcess(int64_t id);
  base::Error RestartProcess(int64_t id);

  // The child side of the parent-child protocol: a parent's command text
  // becomes a profile "AUTO_CREATE_PROFILE: <hash>" (unless a profile has
  // exactly that command) and a stream "AUTO_CREATE_STREAM: <hash>" run
  // here; the same text again finds and starts them again. One call at a
  // time, so that simultaneous starts of one text make one of each. The
  // stream's id, or "failed to save config: %w", "failed to add process: %w".
  base::Result<int64_t> AddProcessZond(const std::string& command, const std::string& application)
      FFV_EXCLUDES(zond_mu_);
  // Stops and deactivates every stream of the command's profile; "failed to
  // get profile by cmd: %w" when no profile has it.
  base::Error StopProcessZond(const std::string& command);
  // Deletes the auto-created profiles (with their streams) whose commands
  // are not in the list; operator profiles are never touched. Problems are
  // logged; a failed deletion ends the check early.
  void CheckProcessOnZond(const std::vector<std::string>& commands);

  // id 0 adds; an id above 0 replaces that profile (under a new id).
  base::Error AddProfile(std::shared_ptr<ffrule::ffprofile::Profile> profile, int64_t id);
  base::Error DeleteProfile(int64_t id);
  bool hasProfileWithName(const std::string& name, int64_t id) const;

  // The full save: under the configuration's mutex, the request checks'
  // copies and the table's default restart limit first (so they take effect
  // even when the write fails), then the profiles, applications, custom
  // triggers (once LoadTriggers has run), child servers (once the registry
  // owns them) and streams as their owners hold them, then the backup and
  // the write. Returns the write's error.
  base::Error SaveConfig();
  // The same, for a caller that already holds the configuration's mutex.
  base::Error SaveConfigLocked(config::ConfigStore::Locked& cfg);

  // Registers the configuration's custom triggers in list order; from then
  // on every save writes the registry back. A trigger that cannot be
  // decoded is returned as the error and the ones after it are skipped.
  base::Error LoadTriggers();
  // Loads the configured streams (staggered starts) and starts the
  // stream-list push on `io` every `period`, which ends with `ctx`. While
  // the push queue has subscribers, each tick encodes the list on the
  // table's blocking pool (it reads every running child's /proc files) and
  // pushes it; with none, a tick does nothing at all, and no stream is asked
  // for its child's metrics.
  base::Error LoadProcess(boost::asio::io_context& io, const std::shared_ptr<base::Context>& ctx,
                          std::chrono::milliseconds period = kListPushPeriod);

 private:
  std::string CopySuffix() FFV_EXCLUDES(copy_mu_);
  void ensureDirectProfile(ProcDesc& desc);
  std::shared_ptr<ServerRegistry> Registry() const;

  // Constant after construction
  ffrule::storage::ProcessTable& table_;
  config::ConfigStore& store_;
  database::Database& db_;
  socket_mgmt::PushQueue& push_;
  config::Credentials& checks_;

  // Guarded by the configuration store's mutex: whether the custom trigger
  // registry owns the configuration's triggers.
  bool triggers_loaded_ = false;

  // Installed once by start-up, read by every request: replaced whole.
  base::AtomicShared<ServerRegistry> registry_;

  // The encoded profile and trigger lists.
  const std::shared_ptr<base::Clock> clock_;
  mutable base::SharedText profile_text_{clock_}, trigger_text_{clock_};

  // AddProcessZond runs one call at a time.
  base::Mutex zond_mu_;

  // copySuffixSource: seeded once with the time in nanoseconds.
  base::Mutex copy_mu_;
  std::mt19937_64 copy_suffix_source_ FFV_GUARDED_BY(copy_mu_);
};

}  // namespace services
