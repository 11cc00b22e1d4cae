// The root of everything served over HTTP: the request logger, the
// cross-origin layer, "/ws", "/api" and the not-found handler for every
// other path. Built once before the listener opens; read-only afterwards.
#pragma once
#include <memory>

#include "config/credentials.h"
#include "transport/request_log.h"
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

namespace transport {

namespace socket {
class Hub;
}

struct HandlerOptions {
  RequestLogOptions log;
  // Answers every path that no route takes; nullptr answers 404 with an
  // empty body, as the web UI handler does when it has no page shell.
  Handler not_found;
  // The child servers behind the server routes (none: no server routes).
  // Must outlive the router.
  models::cluster::Cluster* cluster = nullptr;
  // This instance's uptime and host metrics behind the system routes (none:
  // only the version route). Must outlive the router.
  models::system::SystemState* system = nullptr;
  // What the file routes work on; without both, "/api/files" has only its
  // checks and no routes.
  models::files::FileArea* files = nullptr;
  models::files::TmpLinks* links = nullptr;
  // Where a stream's log clear runs (a long delete), so that it never holds
  // a thread of the storage routes; empty: with its route.
  WorkRunner long_storage;
};

// The root router, ready to serve: the routes work on `s`, the checks
// compare against `creds`, "/ws" joins `hub`. All three must outlive it.
std::unique_ptr<Router> SetHandlers(services::Services& s, const config::Credentials& creds,
                                    socket::Hub& hub, HandlerOptions o = {});

}  // namespace transport
