// The child side of the parent-child protocol under /api/v1/zonds/processes:
// a parent starts, stops and checks the command texts it runs on this
// instance. Handlers bound to the services; safe from any thread.
#pragma once
#include "transport/router.h"

namespace services {
class Services;
}

namespace transport::rest {

// Adds "/" (start), "/stop" and "/check" to the "/zonds/processes" router.
void registerZondRoutes(Router& zonds, services::Services& s);

}  // namespace transport::rest
