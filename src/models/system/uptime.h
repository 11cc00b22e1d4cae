// This instance's health as the system routes report it: its uptime share
// from its own up/down log with the shares of its Online child servers
// nested inside, pages of an up/down log, and a fresh sample of the host's
// metrics. What lies outside this instance (the child servers, the host
// readings) comes through the two small interfaces below, which start-up
// fills. Safe from any thread. The log and uptime calls never block their
// caller: the database reads go to the blocking pool and the children answer
// on their own time, so no thread waits on a child. Metrics blocks for its
// one-second CPU sample: call it off the loops.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "morvo_claster/api_client/api_client.h"
#include "morvo_claster/api_client/server_state_log.h"

namespace database {
class Database;
}

namespace models::system {

using morvo_claster::api_client::ServerStateLog;
using morvo_claster::api_client::ServerStateLogPage;

// An instance's uptime share with those of its children (the record a
// child answers with, so a child's tree nests without a copy).
using morvo_claster::api_client::UptimePercet;

// The child servers, as the uptime and the state log need them.
class ChildServers {
 public:
  virtual ~ChildServers() = default;
  // The trees of the Online children, each stamped with its registry id; a
  // child that fails is left out (and logged). `done` runs once, from any
  // thread.
  virtual void GetNestedServersUptimes(std::function<void(std::vector<UptimePercet>)> done) = 0;
  // A child's own log page; "server not found" for an unknown id. `done`
  // runs once, from any thread.
  virtual void GetServerStateLog(int64_t server_id, int page, int per_page,
                                 std::function<void(base::Result<ServerStateLogPage>)> done) = 0;
};

// This host's metrics (a SystemMetrics record) as JSON text; takes about a
// second (the CPU sample) and blocks the caller for it.
using HostMetricsSampler = std::function<base::Result<std::string>()>;

// Runs a piece of blocking work (a database read) on the blocking pool,
// never on the calling thread.
using RunBlocking = std::function<void(std::function<void()>)>;

// The uptime share of the runs in `rows` at `now`: the time the runs were
// up over the time since the earliest began, "%.2f%%"; "100%" without rows.
// A run whose downtime is the zero time counts until now. A total of zero
// or less (the clock moved back past the first run) counts as fully up
// rather than dividing by it.
std::string UptimeText(std::vector<ServerStateLog> rows, const base::Time& now);

class SystemState {
 public:
  // `children` may be null (no child servers), and so may `metrics` (then
  // Metrics fails with "host metrics are not available"). `db` and
  // `children` must outlive the object and every call's `done`.
  SystemState(database::Database& db, ChildServers* children, RunBlocking blocking,
              HostMetricsSampler metrics);
  SystemState(const SystemState&) = delete;
  SystemState& operator=(const SystemState&) = delete;

  template <typename T>
  using Done = std::function<void(base::Result<T>)>;

  // One page of an up/down log, newest first. Server 0: this instance's own,
  // read on the blocking pool; another id: that child's, fetched through the
  // children ("server not found" without them). `done` runs once, later,
  // from any thread.
  void GetServerState(int64_t server_id, int page, int per_page, Done<ServerStateLogPage> done);
  // This instance's tree (server id 0) with the trees of its Online children
  // nested, once every child has answered or failed (a failing child is left
  // out and never fails the call); "error getting server state: %s" when
  // its own log cannot be read. `done` runs once, later, from any thread.
  void GetUptime(Done<UptimePercet> done);
  // A fresh sample of this host, as JSON text.
  base::Result<std::string> Metrics() const;
  bool HasMetrics() const { return static_cast<bool>(metrics_); }

 private:
  // Constant after construction
  database::Database& db_;
  ChildServers* const children_;
  const RunBlocking blocking_;
  const HostMetricsSampler metrics_;
};

}  // namespace models::system
