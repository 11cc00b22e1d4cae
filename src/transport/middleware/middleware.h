// The request checks of the router: the login token, the API key, the
// WebSocket credentials and the file-area switch. Each takes the
// credentials it compares against and the next handler, and returns a
// handler that runs the check and then calls next with the request
// unchanged. The checks keep no state of their own; the credentials must
// outlive the handlers. Safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "config/credentials.h"
#include "transport/http.h"

namespace transport::middleware {

// The key that signs and verifies login tokens under the current
// credentials (see LoginTokenKey in jwt.h).
std::string LoginTokenKey(const config::Credentials& creds);

// A valid login token after exactly one "Bearer " in "Authorization", else
// 401 "Unauthorized".
Handler AuthMiddleware(const config::Credentials& creds, Handler next);
// The API key as "Authorization: Bearer <key>" or in "api_key", else 401
// "Unauthorized"; 500 "API key is not set" while no key is set.
Handler ApiTokenMiddleware(const config::Credentials& creds, Handler next);
// The API key in "X-API-Key" (tested first, and decisive when present) or a
// valid login token in the query parameter "token".
Handler WsAuthMiddleware(const config::Credentials& creds, Handler next);
// What admitted a request that WsAuthMiddleware let through, read again
// when the channel opens: the API key with the number of changes it had
// seen (the channel lasts while it sees no other), or a login token with
// its `exp`. `refusal` is set when the credential no longer admits (it
// changed or ended meanwhile): the text of the check's 401.
struct WsAdmission {
  const char* refusal = nullptr;
  std::optional<uint64_t> api_key_changes;
  std::optional<double> expires_at;  // seconds since the epoch
  // For a token: Credentials::LoginChanges() when it was checked.
  std::optional<uint64_t> login_changes;
};
WsAdmission WsAdmitted(const config::Credentials& creds, const Request& req);

// 403 "Unauthorized: Directory listing is disabled" while the switch is off.
Handler FilesMiddleware(const config::Credentials& creds, Handler next);

// One of the checks above bound to `creds`, for Router::Use.
Middleware Check(Handler (*check)(const config::Credentials&, Handler),
                 const config::Credentials& creds);

}  // namespace transport::middleware
