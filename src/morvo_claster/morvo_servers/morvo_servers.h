// One child server: its stored record (Server) with the run-time status and
// metrics the parent learns over the live link, the view lists and pushes
// show of it (DisplayServer, never with its key), an instance's own pushed
// state (SocketState), host metrics (SystemMetrics) and the collection of
// this host's metrics. The record's remote calls go to the child's machine
// API through the record's client and add the server's address to errors.
// Thread-safety: a Server's stored fields are constant once it is
// registered; its run-time parts (status, metrics, client) are guarded by
// the registry's lock, and its methods lock nothing themselves (the
// registry calls the remote ones after making the client under its lock).
#pragma once
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "ffrule/ffprofile/ffaplications/ffaplications.h"
#include "morvo_claster/api_client/api_client.h"

namespace morvo_claster::morvo_servers {

using ffrule::ffprofile::ffaplications::Application;

// A server's state: 0 "Unknown" (no state received yet), 1 "Online" (the
// child reported its state over the live link), 2 "Offline" (the link failed
// to connect or to read).
using StatusCode = int8_t;
inline constexpr StatusCode StatusUnknown = 0;
inline constexpr StatusCode StatusOnline = 1;
inline constexpr StatusCode StatusOffline = 2;
// The text of a code; a code only a child's push can bring (outside 0 to 2)
// reads "StatusCode(<n>)".
std::string String(StatusCode code);

// Eleven integers describing a host (MiB, percent, truncated loads,
// seconds, count).
struct SystemMetrics {
  int64_t CpuUsage = 0;
  int64_t MemoryUsed = 0;
  int64_t MemoryTotal = 0;
  int64_t Load1Min = 0;
  int64_t Load5Min = 0;
  int64_t Load15Min = 0;
  int64_t DiskUsed = 0;
  int64_t DiskTotal = 0;
  int64_t UptimeSeconds = 0;
  int64_t UptimeApplication = 0;
  int64_t CpuCoreCount = 0;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, SystemMetrics& out);
  friend bool operator==(const SystemMetrics&, const SystemMetrics&) = default;
};

// An instance's own state as it pushes it.
struct SocketState {
  StatusCode Status = StatusUnknown;             // "status_code", a number
  std::shared_ptr<const SystemMetrics> Metrics;  // "system_metrics", null for none

  void WriteJson(base::JsonWriter& w) const;
  // A status_code that does not fit 8 signed bits fails the decode.
  static base::Error FromJson(const boost::json::value& v, SocketState& out);
};

// A child as lists and pushes show it.
struct DisplayServer {
  int64_t Id = 0;
  std::string Name;
  std::string IP;
  int Port = 0;
  std::string APIKey;  // always "" in this view
  std::string StatusCode;
  std::shared_ptr<const SystemMetrics> Metrics;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, DisplayServer& out);
};

// A list written as JSON; null when it is empty.
void WriteDisplayServers(base::JsonWriter& w, const std::vector<DisplayServer>& list);

class Server {
 public:
  // The stored description (the configuration's "servers", the server
  // routes' bodies); all seven keys are written, a missing list as null.
  int64_t Id = 0;
  std::string Name;
  std::string IP;
  int Port = 0;
  std::string APIKey;
  std::string Application;
  std::optional<std::vector<ffrule::ffprofile::ffaplications::Application>> AlternativeApplications;

  // Run-time only, never written: guarded by the registry's lock.
  StatusCode Status = StatusUnknown;
  std::shared_ptr<const SystemMetrics> Metrics;
  std::shared_ptr<const api_client::Client> APIClient;

  void WriteJson(base::JsonWriter& w) const;
  // The stored fields; the run-time parts start empty.
  static base::Error FromJson(const boost::json::value& v, Server& out);
  // A new record with this one's stored fields.
  std::shared_ptr<Server> CopyStored() const;

  DisplayServer MakeDisplayServer() const;
  // Makes the client from the stored address and key when there is none
  // (DEBUG "Create new api client").
  void MakeClient(const api_client::ClientEnv& env);
  // "ws://%s:%d/ws"
  std::string GetWSUrl() const;
  // The first alternative application with this id.
  std::optional<ffrule::ffprofile::ffaplications::Application> GetAlternativeApplication(
      int64_t id) const;
  // Offline, no metrics.
  void SetDown();
  void SetStateFromSocketState(const SocketState& s);

  // The remote calls, made through the registry once it made the client;
  // each reports once to `done`, on the loop of the request.
  // "failed to start process on server %s:%d : %w"
  void StartProcess(const std::string& command, const std::string& application,
                    api_client::Client::Done<int64_t> done);
  // "failed to stop process on server %s: %w"
  void StopProcess(const std::string& command, api_client::Client::ErrDone done);
  // The client's error, unwrapped.
  void CheckAliveProcess(const std::vector<std::string>& commands,
                         api_client::Client::ErrDone done);
  void GetServerStateLog(int page, int per_page,
                         api_client::Client::Done<api_client::ServerStateLogPage> done);
  // The child's tree stamped with this record's id; "failed to get uptime
  // percent on server %s:%d : %w".
  void GetNestedServersUptime(api_client::Client::Done<api_client::UptimePercet> done);
};

// The metrics of this host and program.
// Busy and total CPU time of all CPUs together, as /proc/stat counts it
// (total without the guest times, busy without idle and I/O wait).
struct CpuTimes {
  uint64_t Total = 0;
  uint64_t Busy = 0;
};
base::Result<CpuTimes> ReadCpuTimes();
// The busy share between two readings, 0 to 100.
double CpuPercent(const CpuTimes& before, const CpuTimes& after);

// What the metrics are made of, as read from the host.
struct HostReadings {
  double CpuPercent = 0;
  uint64_t MemoryTotal = 0;  // bytes
  uint64_t MemoryAvailable = 0;
  double Load1 = 0, Load5 = 0, Load15 = 0;
  uint64_t BlockSize = 0, Blocks = 0, FreeBlocks = 0;  // of the file system holding "/"
  uint64_t HostUptime = 0;                             // seconds since boot
  int64_t Cores = 0;
  int64_t ProgramUptime = 0;  // whole seconds since the program started
};
// The record of the readings: MiB shifted right by 20, loads and the
// percentage truncated toward zero.
SystemMetrics MakeSystemMetrics(const HostReadings& r);
// Reads memory, loads, the disk of "/", the host's uptime and the CPU count
// after a CPU sample from `before` to `after` (both ReadCpuTimes); the
// first failing reading's error.
base::Result<SystemMetrics> CollectSystemMetrics(const CpuTimes& before, const CpuTimes& after);
// The whole collection with its one-second CPU sample: blocks the caller
// for that second (use the pair above on a loop).
base::Result<SystemMetrics> CollectSystemMetrics();

}  // namespace morvo_claster::morvo_servers
