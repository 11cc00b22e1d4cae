// What the engine needs of the child-server registry to place a stream on a
// child server. The registry is installed into the engine's slot by
// start-up; with none installed, remote starts and stops fail with "server
// not found". Starts and stops never wait: they report their outcome once,
// from any thread, to a callback; the lookups touch memory only.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/atomic_shared.h"
#include "base/error.h"

namespace ffrule::ffprocess {

class RemoteServers {
 public:
  using Done = std::function<void(base::Error)>;
  virtual ~RemoteServers() = default;
  // Starts `command` (the text of StringWOPath) with the application `path`
  // ("" for the child's main application) for the local stream `stream_id`.
  virtual void StartProcess(int64_t server_id, const std::string& command, const std::string& path,
                            int64_t stream_id, Done done) = 0;
  // Stops the child's stream whose command text is `command`.
  virtual void StopProcess(int64_t server_id, const std::string& command, Done done) = 0;
  // The child's main application path.
  virtual base::Result<std::string> GetServerApplication(int64_t server_id) = 0;
  // The child's path for the alternative application `application_id`.
  virtual base::Result<std::string> GetServerAlternativeApplications(int64_t server_id,
                                                                     int64_t application_id) = 0;
};

// Where the registry is installed. Safe from any thread: the registry is
// replaced whole, and each reader takes a copy that keeps it alive.
class RemoteServersSlot {
 public:
  void Set(std::shared_ptr<RemoteServers> servers) { servers_.Store(std::move(servers)); }
  std::shared_ptr<RemoteServers> Get() const { return servers_.Load(); }

 private:
  base::AtomicShared<RemoteServers> servers_;
};

}  // namespace ffrule::ffprocess
