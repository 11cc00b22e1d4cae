#include "ffrule/fflog/log_record.h"

namespace ffrule::fflog {

void LogRecord::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", Id);
  w.Field("source_id", SourceId);
  w.Field("message", Message);
  w.Field("event", Event);
  w.Field("timestamp", Timestamp);
  w.EndObject();
}

}  // namespace ffrule::fflog
