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
  res.later = [&st](Response::Finish finish) {
    st.GetUptime([finish](base::Result<models::system::UptimePercet> r) {
      finish([r = std::move(r)](Response& out) {
        if (r.err) return WritePlainError(out, r.err.Text(), 500);
        WriteJsonBody(out, 200, base::ToJson(r.value));
      });
    });
  };
}

// The version is a constant record: on the loop. The metrics wait for their
// one-second CPU sample: on the pool, never holding a loop thread. The
// uptime holds no thread at all while the children answer and its log is
// read on the pool, so it starts on the loop.
void registerSystemRoutes(Router& system, models::system::SystemState* state, bool machine_api) {
  if (machine_api) system.Handle("GET", "/version", getVersion, RunOn::Loop);
  if (!state) return;
  auto bind = [state](void (*h)(models::system::SystemState&, const Request&, Response&)) {
    return [state, h](const Request& req, Response& res) { h(*state, req, res); };
  };
  if (state->HasMetrics()) system.Handle("GET", "/metrics", bind(getSystemMetrics));
  system.Handle("GET", "/uptime", bind(getUptime), RunOn::Loop);
}

}  // namespace transport::rest
