// The domain operations behind the HTTP handlers: streams and profiles over
// the process table and the profile list, the hidden profiles of direct
// streams, the load of the configured streams at start-up, the 500-ms
// stream-list push, and the full configuration save that ends every change.
// Safe from any thread; no lock is held across the tables' calls.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ffrule/ffprocess/procdesc.h"
#include "ffrule/ffprofile/ffprofile.h"
#include "ffrule/storage/storage.h"

namespace boost::asio {
class io_context;
}

namespace services {

using ffrule::ffprocess::ProcDesc;

// "profile with this name already exists"; test with Is.
extern const base::Error ErrProfileNameExists;

// The process table the operations work on, installed by start-up before
// any operation runs (and by tests).
void UseTable(ffrule::storage::ProcessTable* table);
ffrule::storage::ProcessTable& Table();

// What the stream operations need of the child-server registry; installed by
// the registry when it comes up. Without one, no stream is treated as placed
// on a known server.
class ServerRegistry {
 public:
  virtual ~ServerRegistry() = default;
  virtual void DeleteProcessPair(int64_t stream_id) = 0;
  virtual bool IsServerExist(int64_t server_id) = 0;
  virtual bool IsServerStoped(int64_t server_id) = 0;
};
void SetServerRegistry(std::shared_ptr<ServerRegistry> registry);

// The stream list (the status routes and the push) as JSON; null when
// there is none.
std::string ProcessDisplayListJson();
// All descriptions, or those whose group equals `group` exactly.
std::vector<ffrule::storage::DescPtr> GetProcessList(const std::optional<std::string>& group);
// The description; a direct stream's copy carries its command.
ffrule::storage::DescPtr GetProcessEnriched(int64_t id);
base::Result<int64_t> AddProcess(std::shared_ptr<ProcDesc> desc);
base::Result<int64_t> UpdateProcess(std::shared_ptr<ProcDesc> desc, int64_t id);
base::Error DeleteProcess(int64_t id);
base::Result<std::shared_ptr<ProcDesc>> CopyProcess(int64_t id);
base::Error StartProcess(int64_t id);
base::Error StopProcess(int64_t id);
base::Error RestartProcess(int64_t id);

// id 0 adds; an id above 0 replaces that profile (under a new id).
base::Error AddProfile(std::shared_ptr<ffrule::ffprofile::Profile> profile, int64_t id);
base::Error DeleteProfile(int64_t id);
bool hasProfileWithName(const std::string& name, int64_t id);

// Copies the process table into the configuration and saves it.
base::Error SaveConfig();

// Loads the configured streams (staggered starts) and starts the stream-list
// push on `ioc`, which ends with `ctx`. The push encodes on the blocking pool
// of the table's runtime (it reads every running child's /proc files).
base::Error LoadProcess(boost::asio::io_context& ioc, const std::shared_ptr<base::Context>& ctx);
// Where the stream list goes every 500 ms as JSON (the push channel); none
// set drops it (and nothing is encoded).
void SetListPush(std::function<void(std::string)> push);
// The push period; tests shorten it.
void SetListPushPeriod(std::chrono::milliseconds period);

}  // namespace services
