/*
 * Defines LogRecord's JSON writing and reading from one table of fields and keys.
 */
#include "ffrule/fflog/log_record.h"

#include "base/json_record.h"

namespace ffrule::fflog {

FFV_JSON_RECORD(LogRecord, ("log", "LogRecord"), (Id, "id"), (SourceId, "source_id"),
                (Message, "message"), (Event, "event"), (Timestamp, "timestamp"))
FFV_JSON_CODEC(LogRecord)

}  // namespace ffrule::fflog
