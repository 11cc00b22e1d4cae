// The request checks of the router: the login token, the API key, the
// WebSocket credentials and the file-area switch. Each takes the
// credentials it compares against and the next handler, and returns a
// handler that runs the check and then calls next with the request
// unchanged. The checks keep no state of their own; the credentials must
// outlive the handlers. Safe from any thread.
#pragma once
#include "config/credentials.h"
#include "transport/http.h"

namespace transport::middleware {

// A valid login token after exactly one "Bearer " in "Authorization", else
// 401 "Unauthorized".
Handler AuthMiddleware(const config::Credentials& creds, Handler next);
// The API key as "Authorization: Bearer <key>" or in "api_key", else 401
// "Unauthorized"; 500 "API key is not set" while no key is set.
Handler ApiTokenMiddleware(const config::Credentials& creds, Handler next);
// The API key in "X-API-Key" (tested first, and decisive when present) or a
// valid login token in the query parameter "token".
Handler WsAuthMiddleware(const config::Credentials& creds, Handler next);
// 403 "Unauthorized: Directory listing is disabled" while the switch is off.
Handler FilesMiddleware(const config::Credentials& creds, Handler next);

// One of the checks above bound to `creds`, for Router::Use.
Middleware Check(Handler (*check)(const config::Credentials&, Handler),
                 const config::Credentials& creds);

}  // namespace transport::middleware
