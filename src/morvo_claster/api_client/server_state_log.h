// The records of an instance's up/down log as the machine API, the database
// and a parent reading its child's log exchange them: one row, and one page
// of rows with its place in the whole log. Plain values; copy freely between threads.
#pragma once
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace morvo_claster::api_client {

// One run of an instance.
struct ServerStateLog {
  int64_t ID = 0;
  base::Time Uptime;    // when the run began
  base::Time Downtime;  // the last time the run was seen alive

  void WriteJson(base::JsonWriter& w) const;  // id, uptime, downtime
  static base::Error FromJson(const boost::json::value& v, ServerStateLog& out);
};

struct PaginationMeta {
  int Page = 0;     // from 1
  int PerPage = 0;  // page size
  int Total = 0;    // rows in the whole log

  void WriteJson(base::JsonWriter& w) const;  // page, per_page, total
  static base::Error FromJson(const boost::json::value& v, PaginationMeta& out);
};

struct ServerStateLogPage {
  // Newest first. An absent list is written as null, an empty one as [].
  std::optional<std::vector<ServerStateLog>> Data;
  PaginationMeta Meta;

  void WriteJson(base::JsonWriter& w) const;  // data, meta
  static base::Error FromJson(const boost::json::value& v, ServerStateLogPage& out);
};

}  // namespace morvo_claster::api_client
