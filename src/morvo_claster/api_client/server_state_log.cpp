#include "morvo_claster/api_client/server_state_log.h"

#include <boost/json.hpp>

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

namespace morvo_claster::api_client {

base::Error ServerStateLog::FromJson(const boost::json::value& v, ServerStateLog& out) {
  out = {};
  if (!v.is_object()) return base::JsonTypeError(v, "data", "ServerStateLog");
  base::JsonReader r(v.as_object());
  if (auto e = r.Get("id", out.ID)) return e;
  if (auto e = r.Get("uptime", out.Uptime)) return e;
  return r.Get("downtime", out.Downtime);
}

base::Error PaginationMeta::FromJson(const boost::json::value& v, PaginationMeta& out) {
  out = {};
  if (v.is_null()) return {};
  if (!v.is_object()) return base::JsonTypeError(v, "meta", "PaginationMeta");
  base::JsonReader r(v.as_object());
  if (auto e = r.Get("page", out.Page)) return e;
  if (auto e = r.Get("per_page", out.PerPage)) return e;
  return r.Get("total", out.Total);
}

base::Error ServerStateLogPage::FromJson(const boost::json::value& v, ServerStateLogPage& out) {
  out = {};
  if (!v.is_object()) return base::JsonTypeError(v, "page", "ServerStateLogPage");
  base::JsonReader r(v.as_object());
  if (const auto* d = r.Find("data"); d && !d->is_null()) {
    if (!d->is_array()) return base::JsonTypeError(*d, "data", "[]ServerStateLog");
    out.Data.emplace();
    for (const auto& row : d->as_array()) {
      ServerStateLog l;
      if (auto e = ServerStateLog::FromJson(row, l)) return e;
      out.Data->push_back(std::move(l));
    }
  }
  if (const auto* m = r.Find("meta")) return PaginationMeta::FromJson(*m, out.Meta);
  return {};
}

}  // namespace morvo_claster::api_client
