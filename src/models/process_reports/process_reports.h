// Reports of ended stream runs: at every end the stream's last 100 stored
// lines are copied under the end event's id (MakeReport), and read back for
// the API (GetReport). Functions of the database and table they are given;
// no state of their own; safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "database/database.h"
#include "ffrule/storage/storage.h"

namespace models::process_reports {

struct ReportLine {
  int64_t ID = 0;  // counted from the end: the newest line is 1
  std::string Message;
  std::string Timestamp;  // "2025-03-14 09:26:53" in the stored zone

  void WriteJson(base::JsonWriter& w) const;
};

struct Report {
  int64_t ID = 0;  // row id of the report's first line
  std::string ProcessName;
  base::Time TimeStampStart;
  base::Time TimeStampEnd;
  std::vector<ReportLine> Lines;

  void WriteJson(base::JsonWriter& w) const;
};

// Stores the stream's newest 100 lines as the report of the end event,
// inside the transaction of `w` (so the end event, the lines and the report
// become visible together); "failed to get logs: %w" when they cannot be
// read.
base::Error MakeReport(database::Writer& w, int64_t event_id, int64_t stream_id);
// The same in a transaction of its own.
base::Error MakeReport(database::Database& db, int64_t event_id, int64_t stream_id);
// The report of an end event; "report not found" when it has no rows. The
// name is that of the stream in `table` (empty when it is gone).
base::Result<Report> GetReport(database::Database& db, const ffrule::storage::ProcessTable& table,
                               int64_t event_id);
// At most 100 lines from the first rows, numbered down to 1.
std::vector<ReportLine> MakeReportLines(const std::vector<database::Report>& rows);

}  // namespace models::process_reports
