#include "morvo_claster/morvo_servers/morvo_servers.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/log.h"

namespace morvo_claster::morvo_servers {

namespace {

namespace api_client = morvo_claster::api_client;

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

void SystemMetrics::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("cpu_usage", CpuUsage);
  w.Field("memory_used", MemoryUsed);
  w.Field("memory_total", MemoryTotal);
  w.Field("load_1min", Load1Min);
  w.Field("load_5min", Load5Min);
  w.Field("load_15min", Load15Min);
  w.Field("disk_used", DiskUsed);
  w.Field("disk_total", DiskTotal);
  w.Field("uptime_seconds", UptimeSeconds);
  w.Field("uptime_application", UptimeApplication);
  w.Field("cpu_core_count", CpuCoreCount);
  w.EndObject();
}

base::Error SystemMetrics::FromJson(const boost::json::value& v, SystemMetrics& out) {
  out = {};
  if (!v.is_object()) return base::JsonValueTypeError(v, "SystemMetrics");
  base::JsonReader r(v.as_object());
  for (auto [key, field] : {std::pair{"cpu_usage", &out.CpuUsage},
                            {"memory_used", &out.MemoryUsed},
                            {"memory_total", &out.MemoryTotal},
                            {"load_1min", &out.Load1Min},
                            {"load_5min", &out.Load5Min},
                            {"load_15min", &out.Load15Min},
                            {"disk_used", &out.DiskUsed},
                            {"disk_total", &out.DiskTotal},
                            {"uptime_seconds", &out.UptimeSeconds},
                            {"uptime_application", &out.UptimeApplication},
                            {"cpu_core_count", &out.CpuCoreCount}}) {
    if (auto e = r.Get(key, *field)) return e;
  }
  return {};
}

void WriteMetrics(base::JsonWriter& w, const std::shared_ptr<const SystemMetrics>& m) {
  if (m) {
    m->WriteJson(w);
  } else {
    w.Null();
  }
}

namespace {

base::Error ReadMetrics(const base::JsonReader& r, std::shared_ptr<const SystemMetrics>& out) {
  out = nullptr;
  const auto* m = r.Find("system_metrics");
  if (!m || m->is_null()) return {};
  auto metrics = std::make_shared<SystemMetrics>();
  if (auto e = SystemMetrics::FromJson(*m, *metrics)) return e;
  out = std::move(metrics);
  return {};
}

}  // namespace

void SocketState::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("status_code", static_cast<int64_t>(Status));
  w.Key("system_metrics");
  WriteMetrics(w, Metrics);
  w.EndObject();
}

base::Error SocketState::FromJson(const boost::json::value& v, SocketState& out) {
  out = {};
  if (!v.is_object()) return base::JsonValueTypeError(v, "SocketState");
  base::JsonReader r(v.as_object());
  int64_t code = 0;
  if (auto e = r.Get("status_code", code)) return e;
  if (code < INT8_MIN || code > INT8_MAX) {
    return base::Errorf("json: cannot unmarshal number {} into field status_code of type int8",
                        code);
  }
  out.Status = static_cast<StatusCode>(code);
  return ReadMetrics(r, out.Metrics);
}

void DisplayServer::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", Id);
  w.Field("name", Name);
  w.Field("ip", IP);
  w.Field("port", Port);
  w.Field("api_key", APIKey);
  w.Field("status_code", StatusCode);
  w.Key("system_metrics");
  WriteMetrics(w, Metrics);
  w.EndObject();
}

base::Error DisplayServer::FromJson(const boost::json::value& v, DisplayServer& out) {
  out = {};
  if (!v.is_object()) return base::JsonValueTypeError(v, "DisplayServer");
  base::JsonReader r(v.as_object());
  if (auto e = r.Get("id", out.Id)) return e;
  for (auto [key, field] : {std::pair{"name", &out.Name},
                            {"ip", &out.IP},
                            {"api_key", &out.APIKey},
                            {"status_code", &out.StatusCode}}) {
    if (auto e = r.Get(key, *field)) return e;
  }
  if (auto e = r.Get("port", out.Port)) return e;
  return ReadMetrics(r, out.Metrics);
}

void WriteDisplayServers(base::JsonWriter& w, const std::vector<DisplayServer>& list) {
  if (list.empty()) return w.Null();
  w.BeginArray();
  for (const auto& s : list) s.WriteJson(w);
  w.EndArray();
}

void Server::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", Id);
  w.Field("name", Name);
  w.Field("ip", IP);
  w.Field("port", Port);
  w.Field("api_key", APIKey);
  w.Field("application", Application);
  w.Key("alternative_applications");
  if (AlternativeApplications) {
    w.BeginArray();
    for (const auto& a : *AlternativeApplications) a.WriteJson(w);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

base::Error Server::FromJson(const boost::json::value& v, Server& out) {
  out = Server{};
  if (!v.is_object()) return base::JsonValueTypeError(v, "Server");
  base::JsonReader r(v.as_object());
  if (auto e = r.Get("id", out.Id)) return e;
  for (auto [key, field] : {std::pair{"name", &out.Name},
                            {"ip", &out.IP},
                            {"api_key", &out.APIKey},
                            {"application", &out.Application}}) {
    if (auto e = r.Get(key, *field)) return e;
  }
  if (auto e = r.Get("port", out.Port)) return e;
  if (const auto* a = r.Find("alternative_applications"); a && !a->is_null()) {
    std::vector<ffrule::ffprofile::ffaplications::Application> apps;
    if (auto e = ffrule::ffprofile::ffaplications::FromJson(*a, apps)) return e;
    out.AlternativeApplications = std::move(apps);
  }
  return {};
}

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
  return DisplayServer{Id, Name, IP, Port, "", String(Status), Metrics};
}

void Server::MakeClient(const api_client::ClientEnv& env) {
  if (APIClient) return;
  APIClient = std::make_shared<const api_client::Client>(IP, Port, APIKey, env);
  base::log::Debug("Create new api client", {{"server", IP}});
}

std::string Server::GetWSUrl() const { return fmt::format("ws://{}:{}/ws", IP, Port); }

std::optional<ffrule::ffprofile::ffaplications::Application> Server::GetAlternativeApplication(
    int64_t id) const {
  if (!AlternativeApplications) return std::nullopt;
  for (const auto& a : *AlternativeApplications) {
    if (a.Id == id) return a;
  }
  return std::nullopt;
}

void Server::SetDown() {
  Status = StatusOffline;
  Metrics = nullptr;
}

void Server::SetStateFromSocketState(const SocketState& s) {
  Status = s.Status;
  Metrics = s.Metrics;
}

void Server::StartProcess(const std::string& command, const std::string& application,
                          api_client::Client::Done<int64_t> done) {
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
    base::log::Debug("Stop process on remote server [sv53]", {{"server", ip}, {"cmd", command}});
    if (e) {
      return done(base::Error::Wrap(
          fmt::format("failed to stop process on server {}: {}", ip, e.Text()), e));
    }
    done({});
  });
}

void Server::CheckAliveProcess(const std::vector<std::string>& commands,
                               std::function<void()> done) {
  base::log::Debug(fmt::format("Check process {} on server {}:{}", JoinTexts(commands), IP, Port));
  if (!APIClient) {
    if (done) done();
    return;
  }
  APIClient->CheckProcess(commands, [done = std::move(done)](base::Error) {
    if (done) done();
  });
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
    base::log::Debug("Get uptime percent on remote server [sv53]",
                     {{"server", ip}, {"uptime", r.err ? std::string() : r.value.Uptime}});
    if (r.err) {
      return done({{},
                   base::Error::Wrap(fmt::format("failed to get uptime percent on server "
                                                 "{}:{} : {}",
                                                 ip, port, r.err.Text()),
                                     r.err)});
    }
    r.value.ServerId = id;
    done(std::move(r));
  });
}

}  // namespace morvo_claster::morvo_servers
