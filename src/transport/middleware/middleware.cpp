/*
 * Wraps request handlers in credential checks: a request that passes goes on to the next handler,
 * one that fails gets a plain error and goes no further. The credentials are read anew for each
 * request, so a change applies to requests already routed through existing handlers. A WebSocket
 * request is judged by WsAuthMiddleware and once more by WsAdmitted; both look at the "X-API-Key"
 * header before the token, and must keep that order to judge the same credential.
 */
#include "transport/middleware/middleware.h"

#include <optional>

#include "base/log.h"
#include "transport/middleware/jwt.h"

namespace transport::middleware {
namespace {

// The text after the only "Bearer " of the header, or nullopt when it holds
// none or more than one.
std::optional<std::string_view> BearerToken(std::string_view header) {
  constexpr std::string_view kBearer = "Bearer ";
  size_t at = header.find(kBearer);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view token = header.substr(at + kBearer.size());
  if (token.find(kBearer) != std::string_view::npos) return std::nullopt;
  return token;
}

}  // namespace

// The three inputs come from one Get call, not from separate reads between which the credentials
// could change.
std::string LoginTokenKey(const config::Credentials& creds) {
  config::CheckSecrets s = creds.Get();
  return LoginTokenKey(s.token_signing_key, s.user, s.password);
}

Handler AuthMiddleware(const config::Credentials& creds, Handler next) {
  return [&creds, next = std::move(next)](const Request& req, Response& res) {
    auto token = BearerToken(req.Header("Authorization"));
    // The signing key is built only once a token was found, so a header without one is refused
    // before any validation.
    if (!token || validateJWT(LoginTokenKey(creds), *token).err)
      return WritePlainError(res, "Unauthorized", 401);
    next(req, res);
  };
}

Handler ApiTokenMiddleware(const config::Credentials& creds, Handler next) {
  return [&creds, next = std::move(next)](const Request& req, Response& res) {
    std::string key = creds.CurrentAPIKey();
    // Must come before the comparisons: an empty "api_key" header would otherwise equal an unset,
    // empty key.
    if (key.empty()) return WritePlainError(res, "API key is not set", 500);
    std::string_view auth = req.Header("Authorization");
    bool ok = auth.starts_with("Bearer ") && SecretEqual(auth.substr(7), key);
    // A missing or wrong Bearer value is not final here; the "api_key" header gets its own try.
    if (!ok) ok = SecretEqual(req.Header("api_key"), key);
    if (!ok) return WritePlainError(res, "Unauthorized", 401);
    next(req, res);
  };
}

Handler WsAuthMiddleware(const config::Credentials& creds, Handler next) {
  return [&creds, next = std::move(next)](const Request& req, Response& res) {
    base::log::Debug("New WebSocket connection attempt");
    std::string_view presented = req.Header("X-API-Key");
    // A header that is present settles the matter: a wrong API key is refused even if the query
    // holds a valid token.
    if (!presented.empty()) {
      std::string key = creds.CurrentAPIKey();
      if (!key.empty() && SecretEqual(presented, key)) return next(req, res);
      base::log::Error("Invalid API key");
      return WritePlainError(res, "Unauthorized: Invalid API key", 401);
    }
    std::string token = req.Query("token");
    if (!token.empty()) {
      auto [claims, err] = validateJWT(LoginTokenKey(creds), token);
      if (!err) return next(req, res);
      base::log::Error("Invalid JWT token", {{"error", err.Text()}});
      return WritePlainError(res, "Unauthorized: Invalid JWT", 401);
    }
    base::log::Error("No credentials provided for WebSocket connection");
    WritePlainError(res, "Unauthorized: No credentials provided", 401);
  };
}

WsAdmission WsAdmitted(const config::Credentials& creds, const Request& req) {
  WsAdmission a;
  std::string_view presented = req.Header("X-API-Key");
  if (!presented.empty()) {
    uint64_t changes = 0;
    std::string key = creds.CurrentAPIKey(changes);
    // The refusal points at a string literal, so nobody has to free it and it outlives the
    // admission.
    if (key.empty() || !SecretEqual(presented, key)) a.refusal = "Unauthorized: Invalid API key";
    a.api_key_changes = changes;
    return a;
  }
  // Read before the key the token is checked under: a change in between
  // then either refuses the token or ends the channel at its next message.
  a.login_changes = creds.LoginChanges();
  auto [claims, err] = validateJWT(LoginTokenKey(creds), req.Query("token"));
  if (err) a.refusal = "Unauthorized: Invalid JWT";
  a.expires_at = claims.ExpiresAt;
  return a;
}

Handler FilesMiddleware(const config::Credentials& creds, Handler next) {
  return [&creds, next = std::move(next)](const Request& req, Response& res) {
    if (!creds.CurrentDirectoryShow()) {
      return WritePlainError(res, "Unauthorized: Directory listing is disabled", 403);
    }
    next(req, res);
  };
}

Middleware Check(Handler (*check)(const config::Credentials&, Handler),
                 const config::Credentials& creds) {
  // Takes a plain function pointer, so a new check needs exactly this signature to be bound here.
  return [check, &creds](Handler next) { return check(creds, std::move(next)); };
}

}  // namespace transport::middleware
