// The request checks of the router: the login token, the API key, the
// WebSocket credentials and the file-area switch. They keep copies of the
// configuration's API key and directory switch, which the configuration owner
// replaces as a whole at any time; every function is safe from any thread.
#pragma once
#include <string>

#include "transport/http.h"

namespace transport::middleware {

// The checks' copy of the configuration's `api_key` (currentAPIKey); empty
// means no key is set.
void SetCurrentAPIKey(std::string key);
std::string CurrentAPIKey();
// The checks' copy of `directory_show` (currentDirectoryShow).
void SetCurrentDirectoryShow(bool on);
bool CurrentDirectoryShow();

// A valid login token after exactly one "Bearer " in "Authorization", else
// 401 "Unauthorized".
Handler AuthMiddleware(Handler next);
// The API key as "Authorization: Bearer <key>" or in "api_key", else 401
// "Unauthorized"; 500 "API key is not set" while no key is set.
Handler ApiTokenMiddleware(Handler next);
// The API key in "X-API-Key" (tested first, and decisive when present) or a
// valid login token in the query parameter "token".
Handler WsAuthMiddleware(Handler next);
// 403 "Unauthorized: Directory listing is disabled" while the switch is off.
Handler FilesMiddleware(Handler next);

}  // namespace transport::middleware
