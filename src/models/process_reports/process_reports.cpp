/*
 * Copies a stream's stored log lines into report rows tied to an event, and reads those rows back
 * as one report for display. Writing goes through a Writer, so the copy joins the transaction that
 * stored the lines and the event; the Database overload opens a transaction of its own. Reading
 * streams the rows, then adds the process name by way of the event's source.
 */
#include "models/process_reports/process_reports.h"

#include "base/json_record.h"

namespace models::process_reports {

namespace {

// The lines a report shows.
constexpr size_t kReportLines = 100;

}  // namespace

FFV_JSON_RECORD(ReportLine, ("", "ReportLine"), (ID, "id"), (Message, "message"),
                (Timestamp, "timestamp"))
FFV_JSON_WRITER(ReportLine)

FFV_JSON_RECORD(Report, ("", "Report"), (ID, "id"), (ProcessName, "process_name"),
                (TimeStampStart, "time_stamp_start"), (TimeStampEnd, "time_stamp_end"),
                (Lines, "lines"))
FFV_JSON_WRITER(Report)

base::Error MakeReport(database::Writer& w, int64_t event_id, int64_t stream_id) {
  auto [lines, err] = w.SelectLogById(stream_id, 100);
  if (err) return base::Wrap("failed to get logs", err);
  // A stream without lines gets no rows and still succeeds, so the caller's transaction goes on;
  // GetReport later answers "report not found" for such an event.
  if (lines.empty()) return {};
  std::vector<database::Report> rows;
  rows.reserve(lines.size());
  for (auto& l : lines) rows.push_back({0, event_id, std::move(l.Message), l.Timestamp});
  return w.InsertReports(rows);
}

base::Error MakeReport(database::Database& db, int64_t event_id, int64_t stream_id) {
  // Checked before a transaction is opened; the Writer overload takes the id as given.
  if (event_id == 0) return database::ErrReportWithoutEvent;
  return db.Transaction([&](database::Writer& w) { return MakeReport(w, event_id, stream_id); });
}

std::vector<ReportLine> MakeReportLines(const std::vector<database::Report>& rows) {
  size_t n = std::min<size_t>(rows.size(), kReportLines);
  std::vector<ReportLine> lines;
  lines.reserve(n);
  for (size_t k = 0; k < n; k++) {
    std::string db = rows[k].Timestamp.DbText();  // 2025-03-14 09:26:53[.frac]+hh:mm
    // Ids count down to 1: three rows get 3, 2, 1. The first 19 characters end at the seconds,
    // which cuts the fraction and offset.
    lines.push_back({static_cast<int64_t>(n - k), rows[k].Message, db.substr(0, 19)});
  }
  return lines;
}

base::Result<Report> GetReport(database::Database& db, const ffrule::storage::ProcessTable& table,
                               int64_t event_id) {
  // Only the lines the report shows and the last row's time are kept, so a
  // report costs what it answers however many rows it has.
  std::vector<database::Report> rows;
  base::Time last;
  {
    auto [reader, err] = db.ReadReports(event_id);
    if (err) return {{}, base::Wrap("failed to get reports", err)};
    for (database::Report row;;) {
      auto [more, rerr] = reader->Next(row);
      if (rerr) return {{}, base::Wrap("failed to get reports", rerr)};
      if (!more) break;
      // Taken from every row, also those past the limit, and before the move below empties the
      // row.
      last = row.Timestamp;
      if (rows.size() < kReportLines) rows.push_back(std::move(row));
    }
  }
  if (rows.empty()) return {{}, base::Error::New("report not found")};
  auto [event, eerr] = db.GetStreamEvent(event_id);
  if (eerr) return {{}, base::Wrap("failed to get event", eerr)};
  Report r;
  // A process no longer in the table leaves the name empty; the report is still answered.
  if (auto desc = table.GetProcess(event.SourceID)) r.ProcessName = desc->Name;
  r.ID = rows.front().ID;
  r.TimeStampStart = rows.front().Timestamp;
  r.TimeStampEnd = last;
  r.Lines = MakeReportLines(rows);
  return {std::move(r), {}};
}

}  // namespace models::process_reports
