#include "transport/rest/rest.h"

#include <cctype>
#include <optional>

#include "base/base64.h"
#include "transport/middleware/jwt.h"
#include "transport/middleware/middleware.h"
#include "transport/rest/errors.h"
#include "transport/rest/files.h"
#include "transport/rest/processes.h"
#include "transport/rest/profiles.h"
#include "transport/rest/servers.h"
#include "transport/rest/settings.h"
#include "transport/rest/system.h"
#include "transport/rest/triggers.h"
#include "transport/rest/zonds.h"

namespace transport::rest {
namespace {

struct Login {
  std::string user;
  std::string password;
};

// The user name and password of "Authorization: Basic ..." (RFC 7617), or
// nullopt when the header holds none.
std::optional<Login> BasicCredentials(const Request& req) {
  std::string_view h = req.Header("Authorization");
  constexpr std::string_view kScheme = "basic ";
  if (h.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(h[i])) != kScheme[i]) return std::nullopt;
  }
  auto decoded = base::Base64Decode(h.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Login{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace

void authHandler(const config::Credentials& checks, const Request& req, Response& res) {
  auto creds = BasicCredentials(req);
  // One snapshot: the user and password as a pair, and the key that signs.
  config::CheckSecrets want = checks.Get();
  // Both comparisons always run, so the time taken tells nothing about
  // which part was wrong.
  bool ok = creds && !want.user.empty() && !want.password.empty();
  bool user_ok = creds && middleware::SecretEqual(creds->user, want.user);
  bool password_ok = creds && middleware::SecretEqual(creds->password, want.password);
  if (!ok || !user_ok || !password_ok) return writeError(res, "Unauthorized", 401);

  auto [token, err] = middleware::GenerateJWT(
      middleware::LoginTokenKey(want.token_signing_key, want.user, want.password), creds->user);
  if (err) return writeError(res, "Error on token generation", 500);
  res.status = 200;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(token);
}

void RestRouter(Router& api, services::Services& s, const config::Credentials& creds,
                models::cluster::Cluster* cluster, models::system::SystemState* system,
                models::files::FileArea* file_area, models::files::TmpLinks* links,
                WorkRunner long_storage) {
  using middleware::Check;
  // The web UI's login takes no check. Comparing and signing are cheap
  // and touch memory only, so it runs on the loop.
  Router& auth = api.Mount("/auth");
  auth.Handle(
      "POST", "/", [&creds](const Request& req, Response& res) { authHandler(creds, req, res); },
      RunOn::Loop);

  // The checks of the web UI's API and of the machine API. The routes of
  // each group join their sub-router as their handlers arrive.
  Middleware login = Check(middleware::AuthMiddleware, creds);
  Router& profiles = api.Mount("/profiles");
  profiles.Use(login);
  registerProfileRoutes(profiles, s);
  Router& system_ui = api.Mount("/system");
  system_ui.Use(login);
  registerSystemRoutes(system_ui, system, false);
  Router& settings = api.Mount("/settings");
  settings.Use(login);
  registerSettingsRoutes(settings, s);
  Router& processes = api.Mount("/processes");
  processes.Use(login);
  registerProcessRoutes(processes, processes.Mount("/{id}/log"), s, std::move(long_storage));
  Router& servers = api.Mount("/servers");
  servers.Use(login);
  if (cluster) registerServerRoutes(servers, *cluster, s, system, false);
  Router& files = api.Mount("/files");
  files.Use(login);
  files.Use(Check(middleware::FilesMiddleware, creds));
  // The download by token needs no login: the token is the credential.
  Router& tmp = api.Mount("/files/download/tmp");
  tmp.Use(Check(middleware::FilesMiddleware, creds));
  if (file_area && links) registerFileRoutes(files, tmp, *file_area, *links);
  Router& triggers = api.Mount("/triggers");
  triggers.Use(login);
  registerTriggerRoutes(triggers, s);

  Router& v1 = api.Mount("/v1");
  v1.Use(Check(middleware::ApiTokenMiddleware, creds));
  registerSystemRoutes(v1.Mount("/system"), system, true);
  registerProcessRoutesV1(v1.Mount("/processes"), s);
  registerProfileRoutes(v1.Mount("/profiles"), s);
  Router& servers_v1 = v1.Mount("/servers");
  if (cluster) registerServerRoutes(servers_v1, *cluster, s, system, true);
  registerZondRoutes(v1.Mount("/zonds").Mount("/processes"), s);
}

}  // namespace transport::rest
