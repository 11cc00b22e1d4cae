#include "models/logs/logs.h"

#include <algorithm>
#include <boost/json.hpp>
#include <thread>

#include "base/json_record.h"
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

void LogReceiver::Push(Batch& batch) {
  std::string list;
  // About 150 bytes a line beside its message: one allocation for a push of
  // thousands.
  list.reserve(batch.bytes + batch.records.size() * 160 + 16);
  {
    base::JsonWriter w(list);
    w.BeginArray();
    for (const auto& r : batch.records) r.WriteJson(w);
    w.EndArray();
  }
  socket_mgmt::SocketData d;
  d.Log = std::move(list);
  (void)d.SendToSocket(push_);  // never fails: our encoder has no error
  batch.Clear();
}

bool LogReceiver::Retry(const char* failure, size_t records,
                        const std::function<base::Error()>& write) {
  auto pause = timings_.retry_pause;
  for (int attempt = 1;; attempt++) {
    base::Error err = write();
    if (!err) return true;
    if (attempt >= timings_.store_attempts) {
      base::log::Error(
          failure,
          {{"error", err}, {"attempt", attempt}, {"dropped", static_cast<int64_t>(records)}});
      return false;
    }
    // A full disk or a passing fault: the lines are kept and tried again,
    // while the producers wait at the channel.
    base::log::Warn(failure, {{"error", err}, {"attempt", attempt}});
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

void LogReceiver::writeLogsToDB(Batch& batch) {
  Retry("Error adding logs to DB", batch.records.size(),
        [&] { return db_.AddLogs(batch.records); });
  batch.Clear();
}

void LogReceiver::storeRunEnd(Batch& batch, int64_t source_id, const base::Time& t) {
  base::log::Debug("Adding stream event",
                   {{"sourceId", source_id}, {"event", 2}, {"timestamp", t}});
  Retry("Error adding logs to DB", batch.records.size(), [&] {
    return db_.Transaction([&](database::Writer& w) -> base::Error {
      if (auto err = w.AddLogs(batch.records)) return err;
      auto [event_id, err] = w.AddStreamEvent(source_id, 2, t);
      if (err) return base::Wrap("failed to add stream event", err);
      // The report copies the newest stored lines: these, the end line included.
      if (auto rerr = process_reports::MakeReport(w, event_id, source_id)) {
        return base::Wrap("failed to make report", rerr);
      }
      return {};
    });
  });
  batch.Clear();
}

void LogReceiver::Handle(LogRecord rec, Batch& socket_batch, Batch& db_batch) {
  const Timings& t = timings_;
  int64_t source = rec.SourceId;
  int event = rec.Event;
  base::Time when = rec.Timestamp;
  socket_batch.Add(rec);
  db_batch.Add(std::move(rec));
  if (socket_batch.records.size() >= t.push_at || socket_batch.bytes >= t.push_bytes) {
    Push(socket_batch);
  }
  if (event == 2) return storeRunEnd(db_batch, source, when);
  if (db_batch.records.size() >= t.store_at || db_batch.bytes >= t.store_bytes) {
    writeLogsToDB(db_batch);
  }
  if (event != 0) {
    base::Result<int64_t> added;
    Retry("Error adding event", 1, [&] {
      added = addEvent(source, event, when);
      return added.err;
    });
  }
}

void LogReceiver::startLogReceiver(std::shared_ptr<base::Context> ctx) {
  const Timings& t = timings_;
  Batch socket_batch, db_batch;
  auto next_push = Clock::now() + t.push;
  auto next_store = Clock::now() + t.store;
  while (true) {
    // Once the service ends, the channel is closed: what it still holds is
    // taken at once, and then everything batched is stored.
    bool ending = ctx->Done();
    // Lines wait at most kMaxBatchDelay in the queue, so a steady flow is
    // taken in batches rather than one wake-up per line.
    auto wake = std::min({next_push, next_store, Clock::now() + kMaxBatchDelay});
    std::vector<LogRecord> batch = channel_->TakeBatch(ending ? Clock::now() : wake);
    if (ending && batch.empty()) break;
    for (LogRecord& rec : batch) Handle(std::move(rec), socket_batch, db_batch);
    if (ending) continue;
    // Ticks missed while busy are not made up.
    auto now = Clock::now();
    if (now >= next_push) {
      if (!socket_batch.records.empty()) Push(socket_batch);
      while (next_push <= now) next_push += t.push;
    }
    if (now >= next_store) {
      if (!db_batch.records.empty()) writeLogsToDB(db_batch);
      while (next_store <= now) next_store += t.store;
    }
  }
  // No one takes pushes any more; the lines are kept.
  if (!db_batch.records.empty()) writeLogsToDB(db_batch);
}

FFV_JSON_RECORD(LogFilter, ("LogFilter", "LogFilter"), (filter, "filter"), (from, "from"),
                (to, "to"))
FFV_JSON_READER(LogFilter)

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
