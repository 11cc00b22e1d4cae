#include "models/logs/logs.h"

#include <algorithm>
#include <boost/json.hpp>

#include "base/json_record.h"
#include "base/log.h"
#include "database/database.h"
#include "models/process_reports/process_reports.h"
#include "socket_mgmt/socket_mgmt.h"

namespace models::logs {

namespace {

constexpr std::chrono::milliseconds kMaxBatchDelay{20};
// What a record counts in the writer's backlog beside its message.
constexpr size_t kRecordBytes = sizeof(LogRecord);

size_t BacklogBytes(const std::vector<LogRecord>& records) {
  size_t n = 0;
  for (const auto& r : records) n += r.Message.size() + kRecordBytes;
  return n;
}

}  // namespace

LogReceiver::LogReceiver(std::shared_ptr<ffrule::fflog::LogRecordChannel> channel,
                         database::Database& db, socket_mgmt::PushQueue& push,
                         ffrule::storage::ProcessTable& table, Timings timings,
                         std::shared_ptr<const base::Clock> clock)
    : channel_(std::move(channel)),
      db_(db),
      push_(push),
      table_(table),
      timings_(timings),
      clock_(std::move(clock)) {}

LogReceiver::~LogReceiver() { Join(); }

void LogReceiver::PushBatch::Add(const LogRecord& r) {
  if (!w_) {
    // About 150 bytes a line beside its message: few allocations for a
    // push of thousands.
    list_.reserve(16 << 10);
    w_.emplace(list_);
    w_->BeginArray();
  }
  r.WriteJson(*w_);
  records_++;
  bytes_ += r.Message.size();
}

std::string LogReceiver::PushBatch::Take() {
  if (!w_) return "[]";
  w_->EndArray();
  w_.reset();  // flushes into list_
  std::string out = std::move(list_);
  list_ = std::string();
  records_ = 0;
  bytes_ = 0;
  return out;
}

void LogReceiver::PushBatch::Clear() {
  w_.reset();
  list_ = std::string();
  records_ = 0;
  bytes_ = 0;
}

void LogReceiver::Push(PushBatch& batch) {
  socket_mgmt::SocketData d;
  d.Log = batch.Take();
  (void)d.SendToSocket(push_);  // never fails: our encoder has no error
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
    // while the receiver goes on pushing. The pause is measured from before
    // the warning, so whoever reads the warning knows when it ends.
    auto until = clock_->Now() + pause;
    base::log::Warn(failure, {{"error", err}, {"attempt", attempt}});
    {
      base::MutexLock lock(pause_mu_);
      clock_->WaitUntil(pause_mu_, pause_cv_, until, [] { return false; });
    }
    pause *= 2;
  }
}

void LogReceiver::writeLogsToDB(Batch& batch) {
  StoreJob job;
  job.records = std::move(batch.records);
  batch.Clear();
  Enqueue(std::move(job));
}

void LogReceiver::Enqueue(StoreJob job) {
  job.bytes = BacklogBytes(job.records) + kRecordBytes;
  {
    base::MutexLock lock(store_mu_);
    backlog_ += job.bytes;
    jobs_.push_back(std::move(job));
  }
  store_cv_.Signal();
}

bool LogReceiver::WaitForRoom(base::Clock::TimePoint until) {
  base::MutexLock lock(store_mu_);
  return clock_->WaitUntil(store_mu_, room_cv_, until, [&] {
    store_mu_.AssertHeld();
    return backlog_ < timings_.backlog_bytes;
  });
}

void LogReceiver::storeLoop() {
  for (;;) {
    StoreJob job;
    {
      base::MutexLock lock(store_mu_);
      while (jobs_.empty() && !closed_) store_cv_.Wait(store_mu_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Store(job);
    {
      base::MutexLock lock(store_mu_);
      backlog_ -= job.bytes;
    }
    room_cv_.SignalAll();
  }
}

void LogReceiver::Store(StoreJob& job) {
  switch (job.kind) {
    case StoreJob::Kind::Lines:
      Retry("Error adding logs to DB", job.records.size(),
            [&] { return db_.AddLogs(job.records); });
      return;
    case StoreJob::Kind::Event: {
      base::Result<int64_t> added;
      Retry("Error adding event", 1, [&] {
        added = addEvent(job.source_id, job.event, job.when);
        return added.err;
      });
      return;
    }
    case StoreJob::Kind::RunEnd:
      return storeRunEnd(job.records, job.source_id, job.when);
  }
}

void LogReceiver::storeRunEnd(const std::vector<LogRecord>& records, int64_t source_id,
                              const base::Time& t) {
  base::log::Debug("Adding stream event",
                   {{"sourceId", source_id}, {"event", 2}, {"timestamp", t}});
  Retry("Error adding logs to DB", records.size(), [&] {
    return db_.Transaction([&](database::Writer& w) -> base::Error {
      if (auto err = w.AddLogs(records)) return err;
      auto [event_id, err] = w.AddStreamEvent(source_id, 2, t);
      if (err) return base::Wrap("failed to add stream event", err);
      // The report copies the newest stored lines: these, the end line included.
      if (auto rerr = process_reports::MakeReport(w, event_id, source_id)) {
        return base::Wrap("failed to make report", rerr);
      }
      return {};
    });
  });
}

void LogReceiver::Handle(LogRecord rec, bool listened, PushBatch& socket_batch, Batch& db_batch) {
  const Timings& t = timings_;
  int64_t source = rec.SourceId;
  int event = rec.Event;
  base::Time when = event != 0 ? rec.Timestamp : base::Time();
  if (listened) socket_batch.Add(rec);
  db_batch.Add(std::move(rec));
  if (socket_batch.Records() >= t.push_at || socket_batch.Bytes() >= t.push_bytes) {
    Push(socket_batch);
  }
  if (event == 2) {
    StoreJob job;
    job.kind = StoreJob::Kind::RunEnd;
    job.records = std::move(db_batch.records);
    job.source_id = source;
    job.when = when;
    db_batch.Clear();
    return Enqueue(std::move(job));
  }
  if (db_batch.records.size() >= t.store_at || db_batch.bytes >= t.store_bytes) {
    writeLogsToDB(db_batch);
  }
  if (event != 0) {
    StoreJob job;
    job.kind = StoreJob::Kind::Event;
    job.source_id = source;
    job.event = event;
    job.when = when;
    Enqueue(std::move(job));
  }
}

void LogReceiver::startLogReceiver(std::shared_ptr<base::Context> ctx,
                                   base::Clock::TimePoint next_push,
                                   base::Clock::TimePoint next_store) {
  const Timings& t = timings_;
  PushBatch socket_batch;
  Batch db_batch;
  // Whether the last wait brought nothing: the flow has stopped, and the
  // receiver sleeps until a line comes or a batch it holds is due.
  bool quiet = true;
  while (true) {
    // Once the service ends, the channel is closed: what it still holds is
    // taken at once, and then everything batched is stored.
    bool ending = ctx->Done();
    // Lines wait at most kMaxBatchDelay in the queue, so a steady flow is
    // taken in batches rather than one wake-up per line.
    auto wake = std::min({next_push, next_store, clock_->Now() + kMaxBatchDelay});
    bool came = true;
    if (quiet && !ending) {
      // A tick with nothing batched has nothing to do: it is no reason to wake.
      auto due = base::Clock::TimePoint::max();
      if (!socket_batch.Empty()) due = next_push;
      if (!db_batch.records.empty()) due = std::min(due, next_store);
      auto first = channel_->WaitForRecord(due, *clock_);
      came = first.has_value();
      if (came) wake = std::min({next_push, next_store, *first + kMaxBatchDelay});
    }
    std::vector<LogRecord> batch;
    if (ending) {
      batch = channel_->TakeBatch(clock_->Now(), clock_.get());
    } else if (came && WaitForRoom(wake)) {
      batch = channel_->TakeBatch(wake, clock_.get());
    }
    quiet = batch.empty();
    // Else the writer is behind by its whole backlog: the lines wait in the
    // channel, and what was taken is still pushed at its tick.
    if (ending && batch.empty()) break;
    // With no one to push to, no push is made: a client that joins gets the
    // lines from its join on. Whoever left takes nothing that is still
    // batched.
    bool listened = push_.Subscribers()->Size() > 0;
    if (!listened && !socket_batch.Empty()) socket_batch.Clear();
    for (LogRecord& rec : batch) Handle(std::move(rec), listened, socket_batch, db_batch);
    if (ending) continue;
    // Ticks missed while busy are not made up.
    auto now = clock_->Now();
    if (now >= next_push) {
      if (!socket_batch.Empty()) Push(socket_batch);
      while (next_push <= now) next_push += t.push;
    }
    if (now >= next_store) {
      if (!db_batch.records.empty()) writeLogsToDB(db_batch);
      while (next_store <= now) next_store += t.store;
    }
  }
  // No one takes pushes any more; the lines are kept, and the writer ends
  // once it has stored every job.
  if (!db_batch.records.empty()) writeLogsToDB(db_batch);
  {
    base::MutexLock lock(store_mu_);
    closed_ = true;
  }
  store_cv_.Signal();
  writer_.join();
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
  // The first ticks count from now, before either thread runs.
  auto now = clock_->Now();
  writer_ = std::thread([this] { storeLoop(); });
  receiver_ = std::thread(
      [this, ctx, now] { startLogReceiver(ctx, now + timings_.push, now + timings_.store); });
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
