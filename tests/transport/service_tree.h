// The service's own router over a fresh set of service parts: the request
// checks' credentials, the WebSocket hub on the push queue and the routes
// on the services, as start-up wires them. Not thread-safe.
#pragma once
#include <memory>

#include "testutil/service_env.h"
#include "transport/router.h"
#include "transport/socket/socket.h"
#include "transport/transport.h"

namespace transport::testing {

struct ServiceTree {
  explicit ServiceTree(testutil::ServiceEnvOptions o = {}, HandlerOptions h = {},
                       socket::HubTimings hub_timings = {})
      : env(std::move(o)),
        hub(env.Push(), hub_timings),
        root(SetHandlers(env.Services(), env.Checks(), hub, std::move(h))) {}

  config::Credentials& Checks() { return env.Checks(); }

  testutil::ServiceEnv env;
  socket::Hub hub;
  std::unique_ptr<Router> root;
};

}  // namespace transport::testing
