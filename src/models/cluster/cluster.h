// The child servers as the service runs them: the registry kept in step
// with one live link per child (started when the configured list is loaded
// and when a server is added or changed, ended when it is deleted or
// changed and with the shared context), the 2-s push of the children's
// status to this instance's WebSocket clients, and the server operations
// behind the server routes. It is also what the stream services ask about
// child servers and what the full save writes under "servers". Start-up
// makes one Cluster over the registry, the process table, the log channel,
// the push queue and the services; tests make their own.
// Thread-safety: every member is safe from any thread. The table of links
// has one mutex, held only to store, cancel or remove a link (cancelling
// never waits).
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/loop_picker.h"
#include "base/mutex.h"
#include "ffrule/fflog/fflog.h"
#include "ffrule/storage/storage.h"
#include "models/cluster/link.h"
#include "morvo_claster/morvo_claster.h"
#include "services/services.h"

namespace boost::asio {
class io_context;
}

namespace socket_mgmt {
class PushQueue;
}

namespace models::cluster {

// How often the children's status goes to the WebSocket clients.
inline constexpr std::chrono::milliseconds kStatusPushPeriod{2000};

class Cluster : public services::ServerRegistry {
 public:
  // Links run on the loops `loops` picks. Every part must outlive the
  // Cluster; Stop (or the destructor) ends the links before they go.
  Cluster(std::shared_ptr<morvo_claster::Registry> registry, ffrule::storage::ProcessTable& table,
          std::shared_ptr<ffrule::fflog::LogRecordChannel> channel, socket_mgmt::PushQueue& push,
          services::Services& services, base::LoopPicker loops, LinkTimings timings = {},
          std::shared_ptr<base::Clock> clock = base::Clock::System());
  // Stop().
  ~Cluster() override;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  morvo_claster::Registry& Registry() const { return *registry_; }

  // Installs the configured list, starts the status push on `io` every
  // `period` (a tick with no subscriber to push to does nothing) and one
  // link per server; all end with `ctx`, which links added
  // later derive from too.
  void LoadCluster(const std::shared_ptr<base::Context>& ctx, boost::asio::io_context& io,
                   std::optional<morvo_claster::MorvoCluster> cluster,
                   std::chrono::milliseconds period = kStatusPushPeriod);
  // Id 0 registers a new server under the next id; another id replaces that
  // server ("server not found" when there is none: nothing changes and no
  // link starts). A server with the ip and port of another is refused
  // (morvo_claster::ErrServerAddressExists), nothing changed either. The
  // server's new link replaces its old one.
  base::Error AddServer(std::shared_ptr<morvo_claster::Server> server);
  std::vector<morvo_claster::DisplayServer> GetServers() const;
  base::Result<std::shared_ptr<const morvo_claster::Server>> GetServer(int64_t id) const;
  // Ends the link, removes the server with its stream pairs and the records
  // its streams reported, and saves; "failed to delete server: %w".
  base::Error DeleteServer(int64_t id) FFV_EXCLUDES(links_mu_);

  // services::ServerRegistry
  void DeleteProcessPair(int64_t stream_id) override;
  bool IsServerExist(int64_t server_id) override;
  bool IsServerStoped(int64_t server_id) override;
  bool WriteServers(base::JsonWriter& w) override;

  // Ends every link and waits (a few seconds at most) until each has ended;
  // links started later end at once. Not on a loop thread.
  void Stop() FFV_EXCLUDES(links_mu_);

 private:
  // connectServer: the link of `server`, replacing an older one of its id.
  void connectServer(std::shared_ptr<const morvo_claster::Server> server) FFV_EXCLUDES(links_mu_);
  void sendServerStatus();

  // Constant after construction
  const std::shared_ptr<morvo_claster::Registry> registry_;
  ffrule::storage::ProcessTable& table_;
  const std::shared_ptr<ffrule::fflog::LogRecordChannel> channel_;
  socket_mgmt::PushQueue& push_;
  services::Services& services_;
  const base::LoopPicker loops_;
  const LinkTimings timings_;
  const std::shared_ptr<base::Clock> clock_;

  // linkCancels and what the links run under
  base::Mutex links_mu_;
  base::CondVar links_cv_;
  std::map<int64_t, std::shared_ptr<Link>> linkCancels FFV_GUARDED_BY(links_mu_);
  size_t running_ FFV_GUARDED_BY(links_mu_) = 0;  // link tasks not yet ended
  bool stopped_ FFV_GUARDED_BY(links_mu_) = false;
  std::shared_ptr<base::Context> ctx_ FFV_GUARDED_BY(links_mu_);
  uint64_t ctx_hook_ FFV_GUARDED_BY(links_mu_) = 0;
};

}  // namespace models::cluster
