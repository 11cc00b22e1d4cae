#include "morvo_claster/api_client/server_state_log.h"

namespace morvo_claster::api_client {

void ServerStateLog::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("uptime", Uptime);
  w.Field("downtime", Downtime);
  w.EndObject();
}

void PaginationMeta::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("page", Page);
  w.Field("per_page", PerPage);
  w.Field("total", Total);
  w.EndObject();
}

void ServerStateLogPage::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("data");
  if (Data) {
    w.BeginArray();
    for (const ServerStateLog& row : *Data) row.WriteJson(w);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("meta");
  Meta.WriteJson(w);
  w.EndObject();
}

}  // namespace morvo_claster::api_client
