// The system routes: this host's metrics and the uptime of this server and
// its child servers, for the web UI (/api/system) and the machine API
// (/api/v1/system), where the program's version is offered too. Errors are
// plain text. Handlers without state of their own; safe from any thread.
#pragma once
#include "transport/http.h"
#include "transport/router.h"

namespace models::system {
class SystemState;
}

namespace transport::rest {

// Adds metrics and uptime (both only with a state) to a "/system" router,
// and with `machine_api` the version route as well.
void registerSystemRoutes(Router& system, models::system::SystemState* state, bool machine_api);

// 201 with the About record.
void getVersion(const Request& req, Response& res);
// 201 with a fresh SystemMetrics (about a second); 500 with the error.
void getSystemMetrics(models::system::SystemState& st, const Request& req, Response& res);
// 200 with the uptime tree, answered once the children have; 500 with the
// error.
void getUptime(models::system::SystemState& st, const Request& req, Response& res);

}  // namespace transport::rest
