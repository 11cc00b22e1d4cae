// The REST routers under "/api": the web UI's API with its login, and the
// machine API under "/api/v1", each sub-router with its request checks. The
// handlers are bound at registration to the services and credentials they
// use, which must outlive the router. Safe from any thread once built.
#pragma once
#include "config/credentials.h"
#include "transport/http.h"
#include "transport/router.h"

namespace models::cluster {
class Cluster;
}  // namespace models::cluster
namespace models::system {
class SystemState;
}

namespace services {
class Services;
}

namespace models::files {
class FileArea;
class TmpLinks;
}  // namespace models::files

namespace transport::rest {

// A handler of the services' routes bound to `s`.
using ServiceHandler = void (*)(services::Services& s, const Request& req, Response& res);
inline Handler Bind(services::Services& s, ServiceHandler h) {
  return [&s, h](const Request& req, Response& res) { h(s, req, res); };
}

// Fills the "/api" router with its sub-routers, their checks and routes;
// the server routes are there only with a cluster, the metrics and uptime
// routes only with a system state, the file routes only when given the file
// area and the token table.
void RestRouter(Router& api, services::Services& s, const config::Credentials& creds,
                models::cluster::Cluster* cluster = nullptr,
                models::system::SystemState* system = nullptr,
                models::files::FileArea* files = nullptr, models::files::TmpLinks* links = nullptr,
                WorkRunner long_storage = {});

// POST /api/auth: HTTP Basic credentials of the configured user answer 200
// with a login token as plain text; anything else answers 401.
void authHandler(const config::Credentials& creds, const Request& req, Response& res);

}  // namespace transport::rest
