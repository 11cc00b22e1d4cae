// The server routes of the web UI's API (/api/servers) and of the machine
// API (/api/v1/servers): list, read, add, change and delete the child
// servers, and read the up/down log of this instance or of a child. They act
// through the cluster, which keeps the registry and the links in step, and
// save the configuration after a change. Handlers without state of their
// own; safe from any thread.
#pragma once
#include "transport/http.h"
#include "transport/router.h"

namespace models::cluster {
class Cluster;
}

namespace models::system {
class SystemState;
}

namespace services {
class Services;
}

namespace transport::rest {

// Adds the routes to a "/servers" router; `machine` adds "/this/state" too.
// The up/down log routes come only with `system`. The parts must outlive the
// router.
void registerServerRoutes(Router& servers, models::cluster::Cluster& cluster, services::Services& s,
                          models::system::SystemState* system, bool machine);

// The adding and changing handlers' check of a decoded record: every
// failing field at once ("name is required", "ip is required", "port must
// be greater than 0", "api_key is required"); false when the validation
// error has been answered.
bool validateServer(Response& res, const std::string& name, const std::string& ip, int port,
                    const std::string& api_key);

}  // namespace transport::rest
