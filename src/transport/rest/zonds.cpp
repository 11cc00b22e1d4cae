/*
 * Decodes each request's body into a command of the api_client, checks its text and passes it to
 * the services. A body that cannot be decoded or a text holding a NUL is answered with 400, an
 * error from the services with 500. Success is 200, with a body only for the start route, which
 * returns the new id.
 */
#include "transport/rest/zonds.h"

#include "base/json.h"
#include "morvo_claster/api_client/api_client.h"
#include "services/services.h"
#include "transport/rest/errors.h"
#include "transport/rest/rest.h"

namespace transport::rest {
namespace {

namespace api_client = morvo_claster::api_client;

void Empty(Response& res) {
  res.status = 200;
  res.body.clear();
}

void setProcessZond(services::Services& s, const Request& req, Response& res) {
  api_client::StartProcessCommand cmd;
  if (auto err = decodeBodyInto(req, cmd)) return writeError(res, err.Text(), 400);
  if (HasNul(cmd.Command)) return writeError(res, NulMessage("command"), 400);
  if (HasNul(cmd.Application)) return writeError(res, NulMessage("application"), 400);
  auto [id, err] = s.AddProcessZond(cmd.Command, cmd.Application);
  if (err) return writeError(res, err.Text(), 500);
  // The answer carries no Content-Type of its own.
  res.status = 200;
  res.body = base::ToJson(api_client::StartProcessResponse{id}) + "\n";
}

void stopProcessZond(services::Services& s, const Request& req, Response& res) {
  api_client::StopProcessComand cmd;
  if (auto err = decodeBodyInto(req, cmd)) return writeError(res, err.Text(), 400);
  if (auto err = s.StopProcessZond(cmd.Command)) return writeError(res, err.Text(), 500);
  Empty(res);
}

void checkProcessZond(services::Services& s, const Request& req, Response& res) {
  api_client::CheckProcessComand cmd;
  if (auto err = decodeBodyInto(req, cmd)) return writeError(res, err.Text(), 400);
  // The whole list is checked before any of it is passed on, so one bad entry refuses the request
  // without a partial effect.
  for (const auto& c : cmd.Cmd) {
    if (HasNul(c)) return writeError(res, NulMessage("cmd"), 400);
  }
  // No outcome is reported to the caller: the 200 says only that the list was handed over.
  s.CheckProcessOnZond(cmd.Cmd);
  Empty(res);
}

}  // namespace

// Each changes the configuration and saves it: on the pool.
void registerZondRoutes(Router& zonds, services::Services& s) {
  zonds.Handle("POST", "/", Bind(s, setProcessZond));
  zonds.Handle("POST", "/stop", Bind(s, stopProcessZond));
  zonds.Handle("POST", "/check", Bind(s, checkProcessZond));
}

}  // namespace transport::rest
