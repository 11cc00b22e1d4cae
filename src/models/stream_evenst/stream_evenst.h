// Stream sessions: the start/end event history of a stream (GetSession), and
// at start-up the closing of the sessions that the previous run of the
// service left open (CloseOldSessions). Functions of the database they are
// given; no state; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "database/database.h"

namespace models::stream_evenst {

// The stream's newest 200 events, oldest first; none when it has none.
base::Result<std::optional<std::vector<database::StreamEvent>>> GetSession(database::Database& db,
                                                                           int64_t stream_id);

// For every configured stream whose newest event is a start older than the
// previous run's last alive time, stores an end event at that time and its
// report. Fails only when the last alive time cannot be read.
base::Error CloseOldSessions(database::Database& db, const std::vector<int64_t>& stream_ids);

}  // namespace models::stream_evenst
