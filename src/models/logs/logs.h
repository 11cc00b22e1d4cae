// The log receiver: the one task that drains the program-wide log queue,
// pushes the collected lines to WebSocket clients every 500 ms (at once at
// 1000), stores them every 5 s (at once at 5000 and at every run's end),
// stores start and end events and, at every end, has the run's report made.
// It runs on a thread of its own, which owns the database writes of lines,
// events and reports. InitLogs is called once at start-up.
#pragma once
#include <boost/json/fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ffrule/fflog/fflog.h"
#include "ffrule/storage/storage.h"

namespace models::logs {

using ffrule::fflog::LogRecord;

// The body of the stream log query.
struct LogFilter {
  std::string filter;
  std::optional<base::Time> from;
  std::optional<base::Time> to;

  static base::Error FromJson(const boost::json::value& v, LogFilter& out);
};

// Timings of the receiver; tests shorten them.
struct Timings {
  std::chrono::milliseconds push{500};
  std::chrono::milliseconds store{5000};
  size_t push_at = 1000;
  size_t store_at = 5000;
};
void SetTimings(Timings t);

// Where a batch of lines goes for the WebSocket clients (start-up wires it
// to the push channel; none set drops the batch).
void SetPush(std::function<void(std::vector<LogRecord>)> push);

// Raises the table's stream id counter above the stored lines and starts the
// receiver of `channel` (the queue the streams' process logs write to), which
// ends with `ctx`. The error of reading the highest line id, unchanged.
base::Error InitLogs(const std::shared_ptr<base::Context>& ctx, std::shared_ptr<ffrule::fflog::LogRecordChannel> channel,
                     ffrule::storage::ProcessTable& table);
// Waits for the receiver to end once its context is cancelled (tests and
// shutdown).
void JoinReceiver();

// Stores one event; "failed to add stream event: %w" on failure.
base::Result<int64_t> addEvent(int64_t source_id, int event, const base::Time& t);

}  // namespace models::logs
