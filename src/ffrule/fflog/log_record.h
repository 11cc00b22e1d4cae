// LogRecord: one output line, supervisor note or run event of a stream, in
// the form it takes in the log queue, the pushes and the database. Plain
// value; copy freely between threads.
#pragma once
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace ffrule::fflog {

struct LogRecord {
  int64_t Id = 0;        // 0 in memory; the row id once read back from the database
  int64_t SourceId = 0;  // the stream's id
  std::string Message;
  int Event = 0;         // 0 a line or note, 1 a run started, 2 a run ended
  base::Time Timestamp;  // when the record entered the log queue (local time)

  // {"id", "source_id", "message", "event", "timestamp"} in this order.
  void WriteJson(base::JsonWriter& w) const;
  // The same keys, as a child server pushes them.
  static base::Error FromJson(const boost::json::value& v, LogRecord& out);
};

}  // namespace ffrule::fflog
