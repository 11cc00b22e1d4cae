#pragma once
// The statements that make the `logs` table and its index, as the history
// database holds them. Plain text with no dependency, so that the line
// path's floor in bench/ makes exactly the same table as the service.

namespace database {

inline constexpr const char* kCreateLogsTable =
    "CREATE TABLE IF NOT EXISTS logs (\n"
    "\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\tsource_id INTEGER,\n"
    "\tmessage TEXT,\n"
    "\ttimestamp DATETIME\n"
    ")";
inline constexpr const char* kCreateLogsSourceIdIndex =
    "CREATE INDEX IF NOT EXISTS logs_source_id ON logs (source_id)";

}  // namespace database
