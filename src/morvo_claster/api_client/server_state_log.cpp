/*
 * Ties each log record's fields to their JSON keys through the record macros, which also name the
 * type; the page holds the other two, and only the meta record is given kNullIsEmpty.
 */
#include "morvo_claster/api_client/server_state_log.h"

#include <boost/json.hpp>

#include "base/json_record.h"

namespace morvo_claster::api_client {

FFV_JSON_RECORD(ServerStateLog, ("data", "ServerStateLog"), (ID, "id"), (Uptime, "uptime"),
                (Downtime, "downtime"))
FFV_JSON_CODEC(ServerStateLog)

FFV_JSON_RECORD(PaginationMeta, ("meta", "PaginationMeta", base::json::kNullIsEmpty),
                (Page, "page"), (PerPage, "per_page"), (Total, "total"))
FFV_JSON_CODEC(PaginationMeta)

FFV_JSON_RECORD(ServerStateLogPage, ("page", "ServerStateLogPage"), (Data, "data"), (Meta, "meta"))
FFV_JSON_CODEC(ServerStateLogPage)

}  // namespace morvo_claster::api_client
