// The child-server registry: the list of child servers (MorvoCluster) with
// their run-time status, the pairs of local and remote stream ids (which id
// a child gave a stream this instance placed on it), and the operations that
// act on a child through its machine API. Made once by start-up (tests make
// their own), empty until LoadCluster installs the configured list; it is
// the engine's RemoteServers, so streams placed on a child start and stop
// through it.
// Thread-safety: every member is safe from any thread. One read-write lock
// guards the list, the records' run-time parts and the pairs; it is
// innermost (nothing else is locked or called under it) and never held
// while a child is asked anything: remote calls find the record and make
// its client under the lock, then run asynchronously on a serving loop and
// report to their callback there. A record deleted or replaced meanwhile
// stays valid for the call under way.
#pragma once
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "ffrule/ffprocess/remote.h"
#include "morvo_claster/api_client/api_client.h"
#include "morvo_claster/morvo_servers/morvo_servers.h"

namespace morvo_claster {

using morvo_servers::DisplayServer;
using morvo_servers::Server;
using morvo_servers::SocketState;

// "process not found": GetRealIdProcess's answer for an entry without a
// pair on that server; test with Is.
extern const base::Error ErrProcessNotFound;
// "server with this address already exists": AddServer's refusal of a
// record with the ip and port of another; test with Is.
extern const base::Error ErrServerAddressExists;

struct MorvoCluster {
  std::vector<std::shared_ptr<Server>> Servers;  // JSON "Servers", in the order added

  void WriteJson(base::JsonWriter& w) const;
  // A missing or null list gives an empty one.
  static base::Error FromJson(const boost::json::value& v, MorvoCluster& out);
};

class Registry : public ffrule::ffprocess::RemoteServers,
                 public std::enable_shared_from_this<Registry> {
 public:
  // Remote calls run on the loops of `env` under its limits.
  static std::shared_ptr<Registry> Make(api_client::ClientEnv env);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Installs the list (none: an empty one); the pairs stay.
  void LoadCluster(std::optional<MorvoCluster> cluster);
  // Whether LoadCluster has run: before, the configuration keeps the
  // servers it read.
  bool Loaded() const;
  // Id 0: the next id (highest + 1, from 1), appended. Another id: replaces
  // that record in its place (the new one starts Unknown); "server not
  // found", with the ERROR line "server id %d not found", when no record
  // has it. A record with the ip and port of another record is refused with
  // ErrServerAddressExists, the list unchanged.
  base::Error AddServer(std::shared_ptr<Server> server);
  // Removes the record and the pairs of its streams; "server not found".
  base::Error DeleteServer(int64_t id);
  // The records in list order; only their stored fields may be read.
  std::vector<std::shared_ptr<const Server>> GetServers() const;
  std::vector<DisplayServer> GetDisplayServers() const;
  // The record (stored fields only), or "server not found".
  base::Result<std::shared_ptr<const Server>> GetServer(int64_t id) const;
  bool IsServerExist(int64_t id) const;
  // True only for an Offline record.
  bool IsServerStoped(int64_t id) const;

  // RemoteServers (the streams placed on children). StartProcess records
  // the pair on success; its failure is "failed to start process: %w".
  base::Result<std::string> GetServerApplication(int64_t server_id) override;
  base::Result<std::string> GetServerAlternativeApplications(int64_t server_id,
                                                             int64_t application_id) override;
  void StartProcess(int64_t server_id, const std::string& command, const std::string& path,
                    int64_t stream_id, Done done) override;
  void StopProcess(int64_t server_id, const std::string& command, Done done) override;

  // Asks the child to keep only the auto-created streams of `commands`;
  // `done` runs with the outcome when the child answered or failed, or at
  // once with "server not found".
  void CheckAliveProcess(int64_t server_id, const std::vector<std::string>& commands,
                         std::function<void(base::Error)> done);

  // A start, stop or check that failed leaves its child owed a check of its
  // streams, so that the child comes to run what this instance shows. The
  // mark lasts until taken (or the server is deleted).
  bool CheckOwed(int64_t server_id) const;
  // Whether the child was owed a check; clears the mark.
  bool TakeCheck(int64_t server_id);
  // `reachable` runs (on a serving loop, never under the registry's lock)
  // when a call to the child succeeds while it is owed a check: the child
  // is reachable again. One per server, replaced by the next.
  void WatchReachable(int64_t server_id, std::function<void()> reachable);
  // One page of the child's own up/down log; "server not found", "failed to
  // get server state log: %w".
  void GetServerStateLog(int64_t server_id, int page, int per_page,
                         api_client::Client::Done<api_client::ServerStateLogPage> done);
  // The uptime trees of the Online children in list order (a child that
  // fails is left out with a WARN line); empty when none was fetched.
  void GetNestedServersUptimes(std::function<void(std::vector<api_client::UptimePercet>)> done);

  // The state a child pushed: its status and metrics; "server not found".
  base::Error UpdateServer(const SocketState& state, int64_t id);
  // Marks this very record down (a record replaced meanwhile is not the
  // registered one, so its successor keeps its own state).
  void SetDown(const std::shared_ptr<const Server>& record);
  void DeleteProcessPair(int64_t stream_id);
  // The local stream paired with the remote id on that server, or
  // ErrProcessNotFound.
  base::Result<int64_t> GetRealIdProcess(int64_t server_id, int64_t remote_id) const;

  // The list as the configuration file stores it.
  void WriteCluster(base::JsonWriter& w) const;

 private:
  explicit Registry(api_client::ClientEnv env) : env_(std::move(env)) {}
  struct Pair {
    int64_t RemoteId = 0;
    int64_t ServerId = 0;
  };
  // The first record with the id, its client made; null when none. mu_
  // held for writing.
  std::shared_ptr<Server> findWithClient(int64_t id) FFV_REQUIRES(mu_);
  std::shared_ptr<Server> find(int64_t id) const FFV_REQUIRES_SHARED(mu_);
  // Records the pair, replacing an older one of the local id; mu_ held for
  // writing (the caller logs DEBUG "Set process pair" after releasing it).
  void setProcessPair(int64_t local_id, int64_t remote_id, int64_t server_id) FFV_REQUIRES(mu_);
  // The outcome of a call to the child: a failure marks it owed a check; a
  // success while it is owed one tells its watcher.
  void callEnded(int64_t server_id, bool failed) FFV_EXCLUDES(mu_);

  const api_client::ClientEnv env_;
  mutable base::SharedMutex mu_;
  MorvoCluster cluster_ FFV_GUARDED_BY(mu_);
  bool loaded_ FFV_GUARDED_BY(mu_) = false;
  std::map<int64_t, Pair> pairs_ FFV_GUARDED_BY(mu_);  // by local stream id
  std::set<int64_t> owed_ FFV_GUARDED_BY(mu_);         // servers owed a check
  std::map<int64_t, std::function<void()>> reachable_ FFV_GUARDED_BY(mu_);
};

}  // namespace morvo_claster
