#include "morvo_claster/api_client/server_state_log.h"

#include <boost/json.hpp>

#include "base/json_record.h"

namespace morvo_claster::api_client {

FFV_JSON_RECORD(ServerStateLog, ("data", "ServerStateLog"), (ID, "id"), (Uptime, "uptime"),
                (Downtime, "downtime"))
FFV_JSON_RECORD(PaginationMeta, ("meta", "PaginationMeta", base::json::kNullIsEmpty),
                (Page, "page"), (PerPage, "per_page"), (Total, "total"))
FFV_JSON_RECORD(ServerStateLogPage, ("page", "ServerStateLogPage"), (Data, "data"), (Meta, "meta"))

void ServerStateLog::WriteJson(base::JsonWriter& w) const { base::json::WriteRecord(w, *this); }

base::Error ServerStateLog::FromJson(const boost::json::value& v, ServerStateLog& out) {
  return base::json::ReadRecord(v, out);
}

void PaginationMeta::WriteJson(base::JsonWriter& w) const { base::json::WriteRecord(w, *this); }

base::Error PaginationMeta::FromJson(const boost::json::value& v, PaginationMeta& out) {
  return base::json::ReadRecord(v, out);
}

void ServerStateLogPage::WriteJson(base::JsonWriter& w) const { base::json::WriteRecord(w, *this); }

base::Error ServerStateLogPage::FromJson(const boost::json::value& v, ServerStateLogPage& out) {
  return base::json::ReadRecord(v, out);
}

}  // namespace morvo_claster::api_client
