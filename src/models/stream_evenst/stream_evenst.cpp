/*
 * Returns a stream's event history, and at start-up ends the sessions whose newest event is still
 * a start. The closing pass takes its end time from the last row of the up/down log, then handles
 * each stream by itself, so a failure is logged and the remaining streams still get their turn. It
 * has to run before this run adds its own row to that log, or the end time would come from the
 * wrong run.
 */
#include "models/stream_evenst/stream_evenst.h"

#include <algorithm>

#include "base/log.h"
#include "models/process_reports/process_reports.h"

namespace models::stream_evenst {

base::Result<std::optional<std::vector<database::StreamEvent>>> GetSession(database::Database& db,
                                                                           int64_t stream_id) {
  auto [events, err] = db.GetStreamEvents(stream_id);
  if (err) return {std::nullopt, base::Wrap("failed to get stream events", err)};
  if (events.empty()) return {std::nullopt, {}};
  // The database gives the newest event first, so events 9, 8, 7 leave here as 7, 8, 9.
  std::reverse(events.begin(), events.end());
  return {std::move(events), {}};
}

base::Error CloseOldSessions(database::Database& db, const std::vector<int64_t>& stream_ids) {
  auto [last, err] = db.GetLastServerStateLog();
  if (err) {
    if (err.Is(database::ErrNoRows)) {
      base::log::Info("No previous server state logs found — nothing to close.");
      return {};
    }
    return base::Wrap("failed to get last server state log", err);
  }
  const base::Time alive = last.Downtime;
  for (int64_t id : stream_ids) {
    auto [event, eerr] = db.GetLastStreamEvent(id);
    if (eerr) {
      base::log::Warn("failed to get last stream event", {{"id", id}});
      continue;
    }
    // Event 1 is a start and 2, stored below, an end. With `alive` at 10:00:05 a start at 10:00:00
    // is closed, while one at 10:00:05 or later is left alone, since its end would not lie after
    // it.
    if (event.Event != 1 || !(event.Timestamp < alive)) continue;
    // The end event and its report in one transaction: an end is never
    // visible without its report. When either fails, neither is stored and
    // the session stays open for the next start to close.
    int64_t new_id = 0;
    bool event_failed = false;
    base::Error err = db.Transaction([&](database::Writer& w) -> base::Error {
      auto [added, aerr] = w.AddStreamEvent(id, 2, alive);
      event_failed = static_cast<bool>(aerr);
      if (aerr) return aerr;
      new_id = added;
      return process_reports::MakeReport(w, added, id);
    });
    if (!err) continue;
    if (event_failed) {
      base::log::Warn("failed to add stream event",
                      {{"id", id}, {"event", 2}, {"timestamp", alive}});
    } else {
      base::log::Warn("failed to make report (on auto close stream sesion)",
                      {{"event_id", new_id}, {"stream_id", id}});
    }
  }
  return {};
}

}  // namespace models::stream_evenst
