// The trigger routes of the web UI's API (/api/triggers): list, read, add
// and delete triggers, and list, attach and detach them at streams. Every
// failure is a plain-text 400. Plain handlers without state; safe from any
// thread.
#pragma once
#include <cstdint>

#include "base/error.h"
#include "transport/http.h"
#include "transport/router.h"

namespace services {
class Services;
}

namespace transport::rest {

// Adds the seven trigger routes to a "/triggers" router.
void registerTriggerRoutes(Router& triggers, services::Services& s);

struct TriggerIds {
  int64_t Id = 0;
  int64_t ChannelId = 0;
};
// The path parameters "id" and "channelId", both non-zero.
base::Result<TriggerIds> parseIds(const Request& req);

// Custom triggers first, then the static ones; [] for none.
void getTriggersList(services::Services& s, const Request& req, Response& res);
// The set holding only the trigger with the id, or null.
void getTrigger(services::Services& s, const Request& req, Response& res);
// Adds or replaces the body's trigger (the body's id decides); 201, or 400
// with the save's error.
void addTrigger(services::Services& s, const Request& req, Response& res);
// 204 for any non-zero id (static triggers stay), or 400 with the save's
// error.
void deleteTrigger(services::Services& s, const Request& req, Response& res);
// Every stream with whether the trigger is attached; null without streams.
void getTriggerChannels(services::Services& s, const Request& req, Response& res);
// 201 with a message; an unknown stream is a 400.
void setTriggerChannel(services::Services& s, const Request& req, Response& res);
// 204; an unknown stream is a 400.
void unSetTriggerChannel(services::Services& s, const Request& req, Response& res);

}  // namespace transport::rest
