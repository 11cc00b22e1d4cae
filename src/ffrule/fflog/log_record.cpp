#include "ffrule/fflog/log_record.h"

#include <boost/json.hpp>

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

base::Error LogRecord::FromJson(const boost::json::value& v, LogRecord& out) {
  out = {};
  if (!v.is_object()) return base::JsonTypeError(v, "log", "LogRecord");
  base::JsonReader r(v.as_object());
  if (auto e = r.Get("id", out.Id)) return e;
  if (auto e = r.Get("source_id", out.SourceId)) return e;
  if (auto e = r.Get("message", out.Message)) return e;
  if (auto e = r.Get("event", out.Event)) return e;
  return r.Get("timestamp", out.Timestamp);
}

}  // namespace ffrule::fflog
