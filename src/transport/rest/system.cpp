#include "transport/rest/system.h"

#include "base/json.h"
#include "help/help.h"
#include "models/system/uptime.h"

namespace transport::rest {

void getVersion(const Request&, Response& res) {
  WriteJsonBody(res, 201, base::ToJson(help::GetAbout()));
}

void getSystemMetrics(models::system::SystemState& st, const Request&, Response& res) {
  auto [metrics, err] = st.Metrics();
  if (err) return WritePlainError(res, err.Text(), 500);
  WriteJsonBody(res, 201, std::move(metrics));
}

void getUptime(models::system::SystemState& st, const Request&, Response& res) {
  auto [tree, err] = st.GetUptime();
  if (err) return WritePlainError(res, err.Text(), 500);
  WriteJsonBody(res, 200, base::ToJson(tree));
}

// The version is a constant record: on the loop. The metrics wait for their
// one-second CPU sample and the uptime reads the database and waits for the
// children: on the pool, never holding a loop thread.
void registerSystemRoutes(Router& system, models::system::SystemState* state, bool machine_api) {
  if (machine_api) system.Handle("GET", "/version", getVersion, RunOn::Loop);
  if (!state) return;
  auto bind = [state](void (*h)(models::system::SystemState&, const Request&, Response&)) {
    return [state, h](const Request& req, Response& res) { h(*state, req, res); };
  };
  if (state->HasMetrics()) system.Handle("GET", "/metrics", bind(getSystemMetrics));
  system.Handle("GET", "/uptime", bind(getUptime));
}

}  // namespace transport::rest
