// The REST routers under "/api": the web UI's API with its login, and the
// machine API under "/api/v1", each sub-router with its request checks. The
// configured login is replaced as one pair by the configuration owner; every
// function is safe from any thread.
#pragma once
#include <string>

#include "transport/http.h"
#include "transport/router.h"

namespace transport::rest {

// The configured user name and password of the login (both empty: no login
// is configured and every login is refused).
void SetLoginCredentials(std::string user, std::string password);

// Fills the "/api" router with its sub-routers, their checks and routes.
void RestRouter(Router& api);

// POST /api/auth: HTTP Basic credentials of the configured user answer 200
// with a login token as plain text; anything else answers 401.
void authHandler(const Request& req, Response& res);

}  // namespace transport::rest
