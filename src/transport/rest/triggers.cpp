#include "transport/rest/triggers.h"

#include <optional>
#include <string>

#include "base/json.h"
#include "ffrule/storage/storage.h"
#include "ffrule/triggers/triggers.h"
#include "models/active_triggers/active_triggers.h"
#include "transport/rest/errors.h"

namespace transport::rest {
namespace {

namespace active_triggers = models::active_triggers;

void WriteMessage(Response& res, int status, std::string_view message) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Field("message", message);
  w.EndObject();
  WriteJsonBody(res, status, std::move(out));
}

void WriteEmpty(Response& res, int status) {
  res.status = status;
  res.body.clear();
}

// The non-zero path id, or nullopt after answering the plain-text 400.
std::optional<int64_t> TriggerId(const Request& req, Response& res) {
  auto [id, err] = getId64(req);
  if (err) {
    WritePlainError(res, err.Text(), 400);
    return std::nullopt;
  }
  if (id == 0) {
    WritePlainError(res, "ID is required", 400);
    return std::nullopt;
  }
  return id;
}

}  // namespace

base::Result<TriggerIds> parseIds(const Request& req) {
  auto [id, err] = getId64(req);
  if (err) return {{}, base::Wrap("invalid ID", err)};
  if (id == 0) return {{}, base::Errorf("ID is required")};
  auto [channel, cerr] = getChannelId64(req);
  if (cerr) return {{}, base::Wrap("invalid Channel ID", cerr)};
  if (channel == 0) return {{}, base::Errorf("channel ID is required")};
  return {{id, channel}, {}};
}

void getTriggersList(const Request&, Response& res) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginArray();
  for (const auto& el : active_triggers::GetTriggersList()) el.WriteJson(w);
  w.EndArray();
  WriteJsonBody(res, 200, std::move(out));
}

void getTrigger(const Request& req, Response& res) {
  auto id = TriggerId(req, res);
  if (!id) return;
  auto t = ffrule::triggers::GetTrigger(*id);
  WriteJsonBody(res, 200, t ? base::ToJson(*t) : "null");
}

void addTrigger(const Request& req, Response& res) {
  ffrule::triggers::CustomTrigger trigger;
  if (auto err = decodeBodyInto(req, trigger)) return WritePlainError(res, err.Text(), 400);
  // A failed save is answered like one of an attachment: the trigger is
  // registered in memory but would be gone after a restart.
  if (auto err = active_triggers::AddTrigger(std::move(trigger))) {
    return WritePlainError(res, err.Text(), 400);
  }
  WriteMessage(res, 201, "Trigger added successfully");
}

void deleteTrigger(const Request& req, Response& res) {
  auto id = TriggerId(req, res);
  if (!id) return;
  if (auto err = active_triggers::DeleteTrigger(*id)) return WritePlainError(res, err.Text(), 400);
  WriteEmpty(res, 204);
}

void getTriggerChannels(const Request& req, Response& res) {
  auto id = TriggerId(req, res);
  if (!id) return;
  auto list = ffrule::storage::GetProcessTriggersList(*id);
  if (!list) return WriteJsonBody(res, 200, "null");
  std::string out;
  base::JsonWriter w(out);
  w.BeginArray();
  for (const auto& el : *list) el.WriteJson(w);
  w.EndArray();
  WriteJsonBody(res, 200, std::move(out));
}

void setTriggerChannel(const Request& req, Response& res) {
  auto [ids, err] = parseIds(req);
  if (err) return WritePlainError(res, err.Text(), 400);
  if (auto serr = active_triggers::SetProcessTrigger(ids.Id, ids.ChannelId)) {
    return WritePlainError(res, serr.Text(), 400);
  }
  WriteMessage(res, 201, "Trigger set successfully");
}

void unSetTriggerChannel(const Request& req, Response& res) {
  auto [ids, err] = parseIds(req);
  if (err) return WritePlainError(res, err.Text(), 400);
  if (auto serr = active_triggers::UnSetProcessTrigger(ids.Id, ids.ChannelId)) {
    return WritePlainError(res, serr.Text(), 400);
  }
  WriteEmpty(res, 204);
}

// The reads of the trigger registry and the table run on the loop; every
// change saves the configuration and runs on the pool.
void registerTriggerRoutes(Router& triggers) {
  triggers.Handle("GET", "/list", getTriggersList, RunOn::Loop);
  triggers.Handle("GET", "/{id}", getTrigger, RunOn::Loop);
  triggers.Handle("POST", "/{id}", addTrigger);
  triggers.Handle("DELETE", "/{id}", deleteTrigger);
  triggers.Handle("GET", "/{id}/channels", getTriggerChannels, RunOn::Loop);
  triggers.Handle("POST", "/{id}/channels/{channelId}/set", setTriggerChannel);
  triggers.Handle("POST", "/{id}/channels/{channelId}/unset", unSetTriggerChannel);
}

}  // namespace transport::rest
