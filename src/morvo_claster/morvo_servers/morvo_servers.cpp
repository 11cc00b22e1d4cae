/*
 * Turns the record of a child server into JSON, display rows and calls to the child's API.
 * SetStateFromSocketState and SetDown write the status and metrics that MakeDisplayServer later
 * copies into a row. MakeClient has to run before the remote calls: without a client each of them
 * reports the NoClient error to its callback at once. Callbacks built here capture copies of the
 * address or id instead of the record, so an answer may arrive after the Server is gone.
 */
#include "morvo_claster/morvo_servers/morvo_servers.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/json_record.h"
#include "base/log.h"

namespace morvo_claster::morvo_servers {

namespace {

namespace api_client = morvo_claster::api_client;

// A bracketed form for the log: the texts "a" and "b" give "[a b]", and an empty list gives "[]".
std::string JoinTexts(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); i++) {
    if (i) out += ' ';
    out += texts[i];
  }
  return out + "]";
}

base::Error NoClient() { return base::Error::New("no api client"); }

}  // namespace

std::string String(StatusCode code) {
  switch (code) {
    case StatusUnknown:
      return "Unknown";
    case StatusOnline:
      return "Online";
    case StatusOffline:
      return "Offline";
  }
  return fmt::format("StatusCode({})", static_cast<int>(code));
}

FFV_JSON_RECORD(SystemMetrics, ("", "SystemMetrics"), (CpuUsage, "cpu_usage"),
                (MemoryUsed, "memory_used"), (MemoryTotal, "memory_total"), (Load1Min, "load_1min"),
                (Load5Min, "load_5min"), (Load15Min, "load_15min"), (DiskUsed, "disk_used"),
                (DiskTotal, "disk_total"), (UptimeSeconds, "uptime_seconds"),
                (UptimeApplication, "uptime_application"), (CpuCoreCount, "cpu_core_count"))
FFV_JSON_CODEC(SystemMetrics)

FFV_JSON_RECORD(SocketState, ("", "SocketState"), (Status, "status_code"),
                (Metrics, "system_metrics"))
FFV_JSON_CODEC(SocketState)

FFV_JSON_RECORD(DisplayServer, ("", "DisplayServer"), (Id, "id"), (Name, "name"), (IP, "ip"),
                (Port, "port"), (APIKey, "api_key"), (StatusCode, "status_code"),
                (Metrics, "system_metrics"))
FFV_JSON_CODEC(DisplayServer)

FFV_JSON_RECORD(Server, ("", "Server"), (Id, "id"), (Name, "name"), (IP, "ip"), (Port, "port"),
                (APIKey, "api_key"), (Application, "application"),
                (AlternativeApplications, "alternative_applications"))
FFV_JSON_CODEC(Server)

void WriteDisplayServers(base::JsonWriter& w, const std::vector<DisplayServer>& list) {
  if (list.empty()) return w.Null();
  w.BeginArray();
  for (const auto& s : list) s.WriteJson(w);
  w.EndArray();
}

// Copies field by field so that status, metrics and client start at their defaults. The client
// matters most: MakeClient keeps an existing one, so a carried-over client would go on using the
// old address and key. A new stored field has to be added here as well.
std::shared_ptr<Server> Server::CopyStored() const {
  auto s = std::make_shared<Server>();
  s->Id = Id;
  s->Name = Name;
  s->IP = IP;
  s->Port = Port;
  s->APIKey = APIKey;
  s->Application = Application;
  s->AlternativeApplications = AlternativeApplications;
  return s;
}

DisplayServer Server::MakeDisplayServer() const {
  // The values are matched to the members of DisplayServer by position, so the order here must
  // follow the declaration; the empty string stands in the place of the key. The metrics are
  // shared with the record, not copied.
  return DisplayServer{Id, Name, IP, Port, "", String(Status), Metrics};
}

void Server::MakeClient(const api_client::ClientEnv& env) {
  // An existing client is kept whatever address, key or environment the call brings, so later
  // changes to those fields do not reach it.
  if (APIClient) return;
  APIClient = std::make_shared<const api_client::Client>(IP, Port, APIKey, env);
  base::log::Debug("Create new api client", {{"server", IP}});
}

std::string Server::GetWSUrl() const { return fmt::format("ws://{}:{}/ws", IP, Port); }

std::optional<ffrule::ffprofile::ffaplications::Application> Server::GetAlternativeApplication(
    int64_t id) const {
  // A missing list and an unknown id give the same empty result. A match is returned as a copy,
  // which stays valid when the record changes.
  if (!AlternativeApplications) return std::nullopt;
  for (const auto& a : *AlternativeApplications) {
    if (a.Id == id) return a;
  }
  return std::nullopt;
}

void Server::SetDown() {
  Status = StatusOffline;
  // Dropped so that a row never shows the last figures of a child that is offline.
  Metrics = nullptr;
}

void Server::SetStateFromSocketState(const SocketState& s) {
  Status = s.Status;
  // A push without metrics clears those of the push before, so status and metrics come from the
  // same message.
  Metrics = s.Metrics;
}

void Server::StartProcess(const std::string& command, const std::string& application,
                          api_client::Client::Done<int64_t> done) {
  // The callback runs here before StartProcess returns, so a caller must be ready for its answer
  // before making the call. The other remote calls do the same.
  if (!APIClient) return done({0, NoClient()});
  APIClient->StartProcess(
      command, application,
      [ip = IP, port = Port, done = std::move(done)](base::Result<int64_t> r) {
        if (r.err) {
          return done({0, base::Error::Wrap(fmt::format("failed to start process on server {}:{} "
                                                        ": {}",
                                                        ip, port, r.err.Text()),
                                            r.err)});
        }
        done(r);
      });
}

void Server::StopProcess(const std::string& command, api_client::Client::ErrDone done) {
  if (!APIClient) return done(NoClient());
  APIClient->StopProcess(command, [ip = IP, command, done = std::move(done)](base::Error e) {
    // Logged before the error is looked at, so the line also appears for a stop that failed.
    base::log::Debug("Stop process on remote server [sv53]", {{"server", ip}, {"cmd", command}});
    if (e) {
      return done(base::Error::Wrap(
          fmt::format("failed to stop process on server {}: {}", ip, e.Text()), e));
    }
    done({});
  });
}

void Server::CheckAliveProcess(const std::vector<std::string>& commands,
                               api_client::Client::ErrDone done) {
  // Comes before the client test, so a check that never leaves this host is logged too.
  base::log::Debug(fmt::format("Check process {} on server {}:{}", JoinTexts(commands), IP, Port));
  if (!APIClient) return done(NoClient());
  APIClient->CheckProcess(commands, std::move(done));
}

void Server::GetServerStateLog(int page, int per_page,
                               api_client::Client::Done<api_client::ServerStateLogPage> done) {
  if (!APIClient) return done({{}, NoClient()});
  APIClient->GetServerStateLog(page, per_page, std::move(done));
}

void Server::GetNestedServersUptime(api_client::Client::Done<api_client::UptimePercet> done) {
  if (!APIClient) return done({{}, NoClient()});
  APIClient->GetUptimePercent([id = Id, ip = IP, port = Port,
                               done = std::move(done)](base::Result<api_client::UptimePercet> r) {
    // The value is read only on success; a failed request logs an empty uptime.
    base::log::Debug("Get uptime percent on remote server [sv53]",
                     {{"server", ip}, {"uptime", r.err ? std::string() : r.value.Uptime}});
    if (r.err) {
      return done({{},
                   base::Error::Wrap(fmt::format("failed to get uptime percent on server "
                                                 "{}:{} : {}",
                                                 ip, port, r.err.Text()),
                                     r.err)});
    }
    // Only the returned value itself is stamped; what is nested in it stays as the child sent it.
    r.value.ServerId = id;
    done(std::move(r));
  });
}

}  // namespace morvo_claster::morvo_servers
