#include "models/logs/logs.h"

#include <algorithm>
#include <boost/json.hpp>

#include "base/log.h"
#include "database/database.h"
#include "models/process_reports/process_reports.h"
#include "socket_mgmt/socket_mgmt.h"

namespace models::logs {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kMaxBatchDelay{20};

}  // namespace

LogReceiver::LogReceiver(std::shared_ptr<ffrule::fflog::LogRecordChannel> channel,
                         database::Database& db, socket_mgmt::PushQueue& push,
                         ffrule::storage::ProcessTable& table, Timings timings)
    : channel_(std::move(channel)), db_(db), push_(push), table_(table), timings_(timings) {}

LogReceiver::~LogReceiver() { Join(); }

void LogReceiver::Push(std::vector<LogRecord>& batch) {
  std::string list;
  // About 150 bytes a line: one allocation for a push of thousands.
  list.reserve(batch.size() * 160 + 16);
  {
    base::JsonWriter w(list);
    w.BeginArray();
    for (const auto& r : batch) r.WriteJson(w);
    w.EndArray();
  }
  socket_mgmt::SocketData d;
  d.Log = std::move(list);
  (void)d.SendToSocket(push_);
  batch = {};
}

void LogReceiver::writeLogsToDB(std::vector<LogRecord>& batch) {
  if (auto err = db_.AddLogs(batch)) {
    base::log::Error("Error adding logs to DB", {{"error", err}});
  }
  batch.clear();
}

void LogReceiver::startLogReceiver(std::shared_ptr<base::Context> ctx) {
  const Timings& t = timings_;
  std::vector<LogRecord> socket_batch, db_batch;
  auto next_push = Clock::now() + t.push;
  auto next_store = Clock::now() + t.store;
  while (!ctx->Done()) {
    // Lines wait at most kMaxBatchDelay in the queue, so a steady flow is
    // taken in batches rather than one wake-up per line.
    auto wake = std::min({next_push, next_store, Clock::now() + kMaxBatchDelay});
    std::vector<LogRecord> batch = channel_->TakeBatch(wake);
    if (ctx->Done()) return;  // what is still batched is dropped
    for (LogRecord& rec : batch) {
      socket_batch.push_back(rec);
      db_batch.push_back(std::move(rec));
      const LogRecord& r = db_batch.back();
      if (socket_batch.size() >= t.push_at) Push(socket_batch);
      int64_t source = r.SourceId;
      int event = r.Event;
      base::Time when = r.Timestamp;
      if (db_batch.size() >= t.store_at) writeLogsToDB(db_batch);
      if (event != 0) {
        auto [event_id, err] = addEvent(source, event, when);
        if (err) base::log::Error("Error adding event", {{"error", err}});
        if (event == 2) {
          // Store every line so far (the end line too) before the report
          // copies the newest of them.
          writeLogsToDB(db_batch);
          if (event_id != 0) {
            if (auto rerr = process_reports::MakeReport(db_, event_id, source)) {
              base::log::Error("Error making report", {{"error", rerr}});
            }
          }
        }
      }
    }
    // Ticks missed while busy are not made up.
    auto now = Clock::now();
    if (now >= next_push) {
      if (!socket_batch.empty()) Push(socket_batch);
      while (next_push <= now) next_push += t.push;
    }
    if (now >= next_store) {
      if (!db_batch.empty()) writeLogsToDB(db_batch);
      while (next_store <= now) next_store += t.store;
    }
  }
}

base::Error LogFilter::FromJson(const boost::json::value& v, LogFilter& out) {
  out = LogFilter{};
  if (!v.is_object()) return base::JsonTypeError(v, "LogFilter", "LogFilter");
  base::JsonReader r(v.as_object());
  if (auto e = r.Get("filter", out.filter)) return e;
  for (auto [key, field] : {std::pair{"from", &out.from}, {"to", &out.to}}) {
    const auto* f = r.Find(key);
    if (f == nullptr || f->is_null()) continue;
    base::Time t;
    if (auto e = r.Get(key, t)) return e;
    *field = t;
  }
  return {};
}

base::Error LogReceiver::Start(const std::shared_ptr<base::Context>& ctx) {
  auto [next, err] = db_.GetNextLogID();
  if (err) return err;
  table_.SetMaxNextID(next);
  // At the end no one drains the channel any more: closing it wakes the
  // receiver and lets producers drop their records instead of waiting.
  ctx->OnCancel([ch = channel_] { ch->Close(); });
  receiver_ = std::thread([this, ctx] { startLogReceiver(ctx); });
  return {};
}

void LogReceiver::Join() {
  if (receiver_.joinable()) receiver_.join();
}

base::Result<int64_t> LogReceiver::addEvent(int64_t source_id, int event, const base::Time& t) {
  base::log::Debug("Adding stream event",
                   {{"sourceId", source_id}, {"event", event}, {"timestamp", t}});
  auto [id, err] = db_.AddStreamEvent(source_id, event, t);
  if (err) return {0, base::Wrap("failed to add stream event", err)};
  return {id, {}};
}

}  // namespace models::logs
