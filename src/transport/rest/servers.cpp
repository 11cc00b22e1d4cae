#include "transport/rest/servers.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "database/database.h"
#include "models/cluster/cluster.h"
#include "models/system/uptime.h"
#include "morvo_claster/morvo_claster.h"
#include "services/services.h"
#include "transport/rest/errors.h"

namespace transport::rest {
namespace {

using models::cluster::Cluster;
using morvo_claster::Server;
using morvo_claster::api_client::ServerStateLogPage;

struct Ctx {
  Cluster& cluster;
  services::Services& s;
  models::system::SystemState* system;  // null: no up/down log routes
};

// The path id, or nullopt after answering 400 with the parser's message.
// The body as a validated server record, or null when the answer is written.
std::shared_ptr<Server> ServerFromBody(const Request& req, Response& res) {
  base::log::Debug("Make server");
  auto server = std::make_shared<Server>();
  auto [v, err] = decodeBody(req);
  if (!err) err = Server::FromJson(v, *server);
  if (err) {
    writeError(res, "failed to parse request body: " + err.Text(), 400);
    return nullptr;
  }
  if (!validateServer(res, server->Name, server->IP, server->Port, server->APIKey)) return nullptr;
  return server;
}

// A refused add or change: another server's address is the caller's
// mistake (400), an unknown id stays 500.
void writeServerError(Response& res, const base::Error& err) {
  writeError(res, err.Text(), err.Is(morvo_claster::ErrServerAddressExists) ? 400 : 500);
}

void NoContentAnswer(Response& res, int status) {
  res.status = status;
  res.body.clear();
}

void getServersListHandler(Ctx& c, const Request&, Response& res) {
  std::string out;
  {
    base::JsonWriter w(out);
    morvo_claster::morvo_servers::WriteDisplayServers(w, c.cluster.GetServers());
  }
  WriteJsonBody(res, 200, std::move(out));
}

void createServer(Ctx& c, const Request& req, Response& res) {
  auto server = ServerFromBody(req, res);
  if (!server) return;
  server->Id = 0;
  if (auto err = c.cluster.AddServer(server)) return writeServerError(res, err);
  if (auto err = c.s.SaveConfig())
    return writeError(res, "failed to save config: " + err.Text(), 500);
  NoContentAnswer(res, 201);
}

void getServer(Ctx& c, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  auto [server, err] = c.cluster.GetServer(*id);
  if (err) return writeError(res, err.Text(), 500);
  WriteJsonBody(res, 200, base::ToJson(*server));
}

void updateServer(Ctx& c, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  auto server = ServerFromBody(req, res);
  if (!server) return;
  server->Id = *id;
  // An unknown server is not created under the given id, and nothing is
  // saved for it.
  if (auto err = c.cluster.AddServer(server)) return writeServerError(res, err);
  if (auto err = c.s.SaveConfig())
    return writeError(res, "failed to save config: " + err.Text(), 500);
  NoContentAnswer(res, 200);
}

void deleteServer(Ctx& c, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  if (auto err = c.cluster.DeleteServer(*id)) return writeError(res, err.Text(), 500);
  NoContentAnswer(res, 204);
}

void WritePage(Response& res, const base::Result<ServerStateLogPage>& r) {
  if (r.err) return writeError(res, r.err.Text(), 500);
  WriteJsonBody(res, 200, base::ToJson(r.value));
}

// Neither log is waited for: this instance's is read on the pool, a
// child's comes later from the child.
void getServerStateLog(Ctx& c, const Request& req, Response& res) {
  int64_t id = 0;
  if (req.params.count("id")) {
    auto [n, err] = getId64(req);
    if (err) return writeError(res, "invalid server id", 400);
    id = n;
  }
  int page = parsePaginationParam(req.Query("page"), 1);
  int per_page = parsePaginationParam(req.Query("per_page"), 20);
  res.later = [&c, id, page, per_page](Response::Finish finish) {
    c.system->GetServerState(id, page, per_page, [finish](base::Result<ServerStateLogPage> r) {
      finish([r = std::move(r)](Response& out) { WritePage(out, r); });
    });
  };
}

}  // namespace

bool validateServer(Response& res, const std::string& name, const std::string& ip, int port,
                    const std::string& api_key) {
  std::map<std::string, std::string> fields;
  if (name.empty()) fields["name"] = "name is required";
  if (ip.empty()) fields["ip"] = "ip is required";
  if (port < 1) fields["port"] = "port must be greater than 0";
  if (api_key.empty()) fields["api_key"] = "api_key is required";
  if (fields.empty()) return true;
  writeValidationError(res, "validation failed", fields);
  return false;
}

// The list and one record are read from memory on the loop, and so are the
// logs, which hold no thread while they are read or fetched; changes save
// the configuration, on the pool.
void registerServerRoutes(Router& servers, Cluster& cluster, services::Services& s,
                          models::system::SystemState* system, bool machine) {
  auto c = std::make_shared<Ctx>(Ctx{cluster, s, system});
  auto bind = [c](void (*h)(Ctx&, const Request&, Response&)) -> Handler {
    return [c, h](const Request& req, Response& res) { h(*c, req, res); };
  };
  servers.Handle("GET", "/", bind(getServersListHandler), RunOn::Loop);
  servers.Handle("POST", "/", bind(createServer));
  if (machine && system) {
    servers.Handle("GET", "/this/state", bind(getServerStateLog), RunOn::Loop);
  }
  servers.Handle("GET", "/{id}", bind(getServer), RunOn::Loop);
  servers.Handle("PUT", "/{id}", bind(updateServer));
  servers.Handle("DELETE", "/{id}", bind(deleteServer));
  if (system) servers.Handle("GET", "/{id}/logs", bind(getServerStateLog), RunOn::Loop);
}

}  // namespace transport::rest
