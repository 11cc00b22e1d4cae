#include "transport/rest/rest.h"

#include <cctype>
#include <mutex>
#include <optional>

#include "base/base64.h"
#include "transport/middleware/jwt.h"
#include "transport/middleware/middleware.h"
#include "transport/rest/errors.h"
#include "transport/rest/processes.h"
#include "transport/rest/profiles.h"
#include "transport/rest/triggers.h"

namespace transport::rest {
namespace {

struct Login {
  std::string user;
  std::string password;
};

std::mutex login_mu;
Login login;  // guarded by login_mu

Login CurrentLogin() {
  std::lock_guard lock(login_mu);
  return login;
}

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

void SetLoginCredentials(std::string user, std::string password) {
  std::lock_guard lock(login_mu);
  login = Login{std::move(user), std::move(password)};
}

void authHandler(const Request& req, Response& res) {
  auto creds = BasicCredentials(req);
  Login want = CurrentLogin();
  // Both comparisons always run, so the time taken tells nothing about
  // which part was wrong.
  bool ok = creds && !want.user.empty() && !want.password.empty();
  bool user_ok = creds && middleware::SecretEqual(creds->user, want.user);
  bool password_ok = creds && middleware::SecretEqual(creds->password, want.password);
  if (!ok || !user_ok || !password_ok) return writeError(res, "Unauthorized", 401);

  auto [token, err] = middleware::GenerateJWT(creds->user);
  if (err) return writeError(res, "Error on token generation", 500);
  res.status = 200;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(token);
}

void RestRouter(Router& api) {
  // The web UI's login takes no check. Comparing and signing are cheap
  // and touch memory only, so it runs on the loop.
  Router& auth = api.Mount("/auth");
  auth.Handle("POST", "/", authHandler, RunOn::Loop);

  // The checks of the web UI's API and of the machine API. The routes of
  // each group join their sub-router as their handlers arrive.
  Router& profiles = api.Mount("/profiles");
  profiles.Use(middleware::AuthMiddleware);
  registerProfileRoutes(profiles);
  api.Mount("/system").Use(middleware::AuthMiddleware);
  Router& settings = api.Mount("/settings");
  settings.Use(middleware::AuthMiddleware);
  settings.Mount("/dashboard");
  settings.Mount("/profiles_editor");
  Router& processes = api.Mount("/processes");
  processes.Use(middleware::AuthMiddleware);
  registerProcessRoutes(processes, processes.Mount("/{id}/log"));
  api.Mount("/servers").Use(middleware::AuthMiddleware);
  Router& files = api.Mount("/files");
  files.Use(middleware::AuthMiddleware);
  files.Use(middleware::FilesMiddleware);
  api.Mount("/files/download/tmp").Use(middleware::FilesMiddleware);
  Router& triggers = api.Mount("/triggers");
  triggers.Use(middleware::AuthMiddleware);
  registerTriggerRoutes(triggers);

  Router& v1 = api.Mount("/v1");
  v1.Use(middleware::ApiTokenMiddleware);
  v1.Mount("/system");
  registerProcessRoutesV1(v1.Mount("/processes"));
  registerProfileRoutes(v1.Mount("/profiles"));
  v1.Mount("/servers");
  v1.Mount("/zonds").Mount("/processes");
}

}  // namespace transport::rest
