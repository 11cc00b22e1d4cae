#include "ffrule/fflog/log_record.h"

#include "base/json_record.h"

namespace ffrule::fflog {

FFV_JSON_RECORD(LogRecord, ("log", "LogRecord"), (Id, "id"), (SourceId, "source_id"),
                (Message, "message"), (Event, "event"), (Timestamp, "timestamp"))

void LogRecord::WriteJson(base::JsonWriter& w) const { base::json::WriteRecord(w, *this); }

base::Error LogRecord::FromJson(const boost::json::value& v, LogRecord& out) {
  return base::json::ReadRecord(v, out);
}

}  // namespace ffrule::fflog
