/*
 * Turns requests on the trigger routes into calls on the services and their results into JSON, an
 * empty answer or a plain-text error. Path ids are checked before any service is called, so a bad
 * path changes nothing. Reads go straight to the trigger registry or the process table, while
 * changes go through the functions of active_triggers, whose error text becomes the answer. The
 * handlers keep nothing between requests; registerTriggerRoutes binds each of them to the one
 * Services object.
 */
#include "transport/rest/triggers.h"

#include <optional>
#include <string>

#include "base/json.h"
#include "ffrule/triggers/triggers.h"
#include "models/active_triggers/active_triggers.h"
#include "services/services.h"
#include "transport/rest/errors.h"
#include "transport/rest/rest.h"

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

// Clears the body because a 204 answer must not carry one.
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
  // Zero counts as a missing id. An empty result means the answer is already written, so the
  // caller has to return at once.
  if (id == 0) {
    WritePlainError(res, "ID is required", 400);
    return std::nullopt;
  }
  return id;
}

}  // namespace

// Unlike TriggerId it hands the error back instead of answering, so the caller writes the 400. The
// first failure wins: with id 0 and channel 0 the error is "ID is required" and the channel is not
// looked at.
base::Result<TriggerIds> parseIds(const Request& req) {
  auto [id, err] = getId64(req);
  if (err) return {{}, base::Wrap("invalid ID", err)};
  if (id == 0) return {{}, base::Errorf("ID is required")};
  auto [channel, cerr] = getChannelId64(req);
  if (cerr) return {{}, base::Wrap("invalid Channel ID", cerr)};
  if (channel == 0) return {{}, base::Errorf("channel ID is required")};
  return {{id, channel}, {}};
}

void getTriggersList(services::Services& s, const Request&, Response& res) {
  WriteJsonBody(res, 200, s.TriggerListText([&s](std::string& out) {
    base::JsonWriter w(out);
    // The array is opened and closed outside the loop, so an empty list still gives valid JSON.
    w.BeginArray();
    for (const auto& el : active_triggers::GetTriggersList(s)) el.WriteJson(w);
    w.EndArray();
  }));
}

void getTrigger(services::Services& s, const Request& req, Response& res) {
  auto id = TriggerId(req, res);
  if (!id) return;
  auto t = s.Triggers().GetTrigger(*id);
  // An unknown id is no error here: the answer is 200 with the JSON value null, not a 404.
  WriteJsonBody(res, 200, t ? base::ToJson(*t) : "null");
}

// The {id} of the path is not read: a POST to /7 whose body has id 9 is handled as trigger 9. The
// trigger is moved into AddTrigger last, so every check on it has to come before that.
void addTrigger(services::Services& s, const Request& req, Response& res) {
  ffrule::triggers::CustomTrigger trigger;
  if (auto err = decodeBodyInto(req, trigger)) return WritePlainError(res, err.Text(), 400);
  // A regular trigger that does not compile would be listed and attached
  // and never fire: the operator learns it now.
  if (auto err = trigger.RegularError()) return WritePlainError(res, err.Text(), 400);
  // A failed save is answered like one of an attachment: the trigger is
  // registered in memory but would be gone after a restart.
  if (auto err = active_triggers::AddTrigger(s, std::move(trigger))) {
    return WritePlainError(res, err.Text(), 400);
  }
  WriteMessage(res, 201, "Trigger added successfully");
}

void deleteTrigger(services::Services& s, const Request& req, Response& res) {
  auto id = TriggerId(req, res);
  if (!id) return;
  if (auto err = active_triggers::DeleteTrigger(s, *id))
    return WritePlainError(res, err.Text(), 400);
  WriteEmpty(res, 204);
}

void getTriggerChannels(services::Services& s, const Request& req, Response& res) {
  auto id = TriggerId(req, res);
  if (!id) return;
  auto list = s.Table().GetProcessTriggersList(*id);
  // A missing list gives null, while a list that exists but is empty gives [].
  if (!list) return WriteJsonBody(res, 200, "null");
  std::string out;
  base::JsonWriter w(out);
  w.BeginArray();
  for (const auto& el : *list) el.WriteJson(w);
  w.EndArray();
  WriteJsonBody(res, 200, std::move(out));
}

void setTriggerChannel(services::Services& s, const Request& req, Response& res) {
  // Both ids must be valid before the table is touched; the names err and serr keep the path's
  // error apart from the service's.
  auto [ids, err] = parseIds(req);
  if (err) return WritePlainError(res, err.Text(), 400);
  if (auto serr = active_triggers::SetProcessTrigger(s, ids.Id, ids.ChannelId)) {
    return WritePlainError(res, serr.Text(), 400);
  }
  WriteMessage(res, 201, "Trigger set successfully");
}

void unSetTriggerChannel(services::Services& s, const Request& req, Response& res) {
  auto [ids, err] = parseIds(req);
  if (err) return WritePlainError(res, err.Text(), 400);
  if (auto serr = active_triggers::UnSetProcessTrigger(s, ids.Id, ids.ChannelId)) {
    return WritePlainError(res, serr.Text(), 400);
  }
  WriteEmpty(res, 204);
}

// The reads of the trigger registry and the table run on the loop; every
// change saves the configuration and runs on the pool.
void registerTriggerRoutes(Router& triggers, services::Services& s) {
  // Routes that name no RunOn get Handle's default, the pool. "/list" and "/{id}" both fit GET
  // /list, and the router tries the literal first, so "list" is not parsed as an id.
  triggers.Handle("GET", "/list", Bind(s, getTriggersList), RunOn::Loop);
  triggers.Handle("GET", "/{id}", Bind(s, getTrigger), RunOn::Loop);
  triggers.Handle("POST", "/{id}", Bind(s, addTrigger));
  triggers.Handle("DELETE", "/{id}", Bind(s, deleteTrigger));
  triggers.Handle("GET", "/{id}/channels", Bind(s, getTriggerChannels), RunOn::Loop);
  triggers.Handle("POST", "/{id}/channels/{channelId}/set", Bind(s, setTriggerChannel));
  triggers.Handle("POST", "/{id}/channels/{channelId}/unset", Bind(s, unSetTriggerChannel));
}

}  // namespace transport::rest
