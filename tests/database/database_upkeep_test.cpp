// The upkeep of a database that holds months of history: its indexes, the
// deletes in short transactions, the write-ahead log cut back after start-up,
// and a database file deleted while the service runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "database/database.h"
#include "database/db_fixture.h"
#include "testutil/eventually.h"

namespace database::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The ids left in `logs`, in id order.
std::vector<int64_t> Ids(Connection& c, const std::string& where = "1") {
  auto [st, err] = c.Prepare("SELECT id FROM logs WHERE " + where + " ORDER BY id");
  EXPECT_FALSE(err) << err.Text();
  std::vector<int64_t> out;
  while (st.Step().value) out.push_back(st.ColumnInt64(0));
  return out;
}

// The rows of `logs` as one text each, in id order: what a delete must
// leave exactly as it was.
std::vector<std::string> Rows(Connection& c) {
  auto [st, err] = c.Prepare("SELECT id, source_id, message, timestamp FROM logs ORDER BY id");
  EXPECT_FALSE(err) << err.Text();
  std::vector<std::string> out;
  while (st.Step().value) {
    out.push_back(st.ColumnText(0) + "|" + st.ColumnText(1) + "|" + st.ColumnText(2) + "|" +
                  st.ColumnText(3));
  }
  return out;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The old schema: the four tables without any index.
constexpr const char* kOldSchema =
    "CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id INTEGER, message TEXT, "
    "timestamp DATETIME);"
    "CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, stream_event_id INTEGER, "
    "message TEXT, timestamp DATETIME);"
    "CREATE TABLE stream_events (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id INTEGER, event "
    "INTEGER, timestamp DATETIME);"
    "CREATE TABLE server_state_log (id INTEGER PRIMARY KEY AUTOINCREMENT, uptime DATETIME, "
    "downtime DATETIME);";

// ---- Indexes

TEST_F(DbTest, StartIndexesAnOldFileAndSaysSo) {
  std::string old = dir_ + "/old.db";
  {
    auto [conn, err] = Connection::Open(old, Connection::Mode::kCreate, 5000);
    ASSERT_FALSE(err);
    ASSERT_FALSE(conn->Exec(kOldSchema));
    ASSERT_FALSE(
        conn->Exec("INSERT INTO logs (source_id, message, timestamp) VALUES (3, 'kept', "
                   "'2024-01-02 03:04:05+00:00');"
                   "INSERT INTO stream_events (source_id, event, timestamp) VALUES (3, 2, "
                   "'2024-01-02 03:04:06+00:00');"
                   "INSERT INTO reports (stream_event_id, message, timestamp) VALUES (1, 'kept', "
                   "'2024-01-02 03:04:05+00:00');"));
  }
  capture_ = std::make_shared<CaptureHandler>();
  base::log::SetHandler(capture_);
  db_ = Database::Start(old);

  auto raw = [&] {
    auto [conn, err] = Connection::Open(old, Connection::Mode::kExisting, 5000);
    EXPECT_FALSE(err);
    return std::move(conn);
  }();
  struct Case {
    std::string index, table, column;
  } cases[] = {
      {"logs_source_id", "logs", "source_id"},
      {"reports_stream_event_id", "reports", "stream_event_id"},
      {"stream_events_source_id", "stream_events", "source_id"},
  };
  for (const Case& c : cases) {
    auto [table, err] = raw->QueryText(
        "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = '" + c.index + "'");
    EXPECT_EQ(table, c.table) << c.index;
    auto [column, col_err] =
        raw->QueryText("SELECT name FROM pragma_index_info('" + c.index + "')");
    EXPECT_EQ(column, c.column) << c.index;
  }
  auto [count, count_err] =
      raw->QueryText("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'");
  EXPECT_EQ(count, "3");

  // The rows are read as before, now through the indexes.
  EXPECT_EQ(db_->SelectLogById(3, 10, "", std::nullopt, std::nullopt).value.size(), 1u);
  EXPECT_EQ(db_->GetStreamEvents(3).value.size(), 1u);
  EXPECT_EQ(db_->GetReports(1).value.size(), 1u);

  // Announced before, its time told after, and both before the VACUUM.
  std::vector<std::string> messages;
  for (const auto& r : capture_->Records()) messages.push_back(r.message);
  auto at = [&](std::string_view m) {
    return std::find(messages.begin(), messages.end(), m) - messages.begin();
  };
  auto before = at("Creating indexes of the log history, please wait...");
  auto after = at("Creating indexes of the log history completed");
  ASSERT_LT(after, static_cast<long>(messages.size()));
  EXPECT_LT(before, after);
  EXPECT_LT(after, at("Starting vacuuming old logs from database, please wait..."));
  auto done = capture_->Find("Creating indexes of the log history completed");
  EXPECT_EQ(done->level, 0);
  EXPECT_NE(AttrText(*done, "took"), "");
  for (const auto& r : capture_->Records()) EXPECT_LT(r.level, 8) << r.message;

  // A start on an indexed file builds nothing and says nothing of it.
  db_.reset();
  capture_ = std::make_shared<CaptureHandler>();
  base::log::SetHandler(capture_);
  db_ = Database::Start(old);
  EXPECT_FALSE(capture_->Find("Creating indexes of the log history, please wait..."));
  EXPECT_EQ(db_->SelectLogById(3, 10, "", std::nullopt, std::nullopt).value.size(), 1u);
}

// The planner's choice for the statements of the routes: each reads through
// an index, never the whole table.
TEST_F(DbTest, RouteStatementsReadThroughTheIndexes) {
  auto raw = Raw();
  struct Case {
    std::string sql, want;
  } cases[] = {
      {"SELECT id, source_id, message, timestamp FROM logs WHERE source_id = ? ORDER BY id "
       "DESC LIMIT ?",
       "logs_source_id"},
      {"SELECT id, source_id, message, timestamp FROM logs WHERE source_id = ? AND timestamp "
       "BETWEEN ? AND ? AND message LIKE ? ORDER BY id DESC LIMIT ?",
       "logs_source_id"},
      {"SELECT id, source_id, message, timestamp FROM logs WHERE source_id = ? AND timestamp >= ? "
       "ORDER BY id DESC LIMIT ?",
       "logs_source_id"},
      {"SELECT id, stream_event_id, message, timestamp FROM reports WHERE stream_event_id = ? "
       "ORDER BY timestamp",
       "reports_stream_event_id"},
      {"SELECT id, source_id, event, timestamp FROM stream_events WHERE source_id = ? ORDER BY "
       "timestamp DESC LIMIT 200",
       "stream_events_source_id"},
      {"DELETE FROM logs WHERE id IN (SELECT id FROM logs WHERE source_id = ? LIMIT ?)",
       "logs_source_id"},
  };
  for (const Case& c : cases) {
    auto [st, err] = raw->Prepare("EXPLAIN QUERY PLAN " + c.sql);
    ASSERT_FALSE(err) << c.sql << ": " << err.Text();
    std::string plan;
    while (st.Step().value) plan += st.ColumnText(3) + "\n";
    EXPECT_NE(plan.find("INDEX " + c.want), std::string::npos) << c.sql << "\n" << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << c.sql << "\n" << plan;
  }
}

// ---- Deletes in short transactions

// Lines of three streams in several zones, with a gap of ids where a
// stream was cleared, so that batches of ids are not batches of rows.
void FillHistory(Database& db) {
  std::vector<LogRecord> lines;
  const char* stamps[] = {
      "2025-03-13 23:59:59+01:00", "2025-03-14 00:00:00+00:00", "2025-03-14 00:00:00.5+00:00",
      "2025-03-14 00:30:00+01:00", "2025-03-14 08:00:00+01:00", "2025-03-12 10:00:00-05:00",
      "2025-03-15 00:00:00+01:00",
  };
  for (int i = 0; i < 140; i++) {
    lines.push_back(Line(1 + i % 3, "line " + std::to_string(i), T(stamps[(i * 5) % 7])));
  }
  ASSERT_FALSE(db.AddLogs(lines));
  ASSERT_FALSE(
      db.AddLogs({Line(9, "cleared a", T(stamps[0])), Line(9, "cleared b", T(stamps[0]))}));
  ASSERT_FALSE(db.ClearLog(9));
  ASSERT_FALSE(db.AddLogs(lines));
}

TEST_F(DbTest, BatchedRetentionDeletesWhatOneStatementWould) {
  struct Case {
    std::string cut;
    int64_t batch;
  } cases[] = {
      {"2025-03-14 00:00:00+00:00", 1},      // a bound equal to stored texts keeps them
      {"2025-03-14 00:00:00+00:00", 7},      // batches that end inside the gap of ids
      {"2025-03-14 00:00:00.5+00:00", 282},  // one batch holds every line
      {"2025-03-14 00:00:00.5+00:00", 281},  // the last batch holds one line
      {"2025-03-14 08:00:00+01:00", kDeleteBatchRows},
      {"2025-01-01 00:00:00+01:00", 3},  // nothing is older
      {"2026-01-01 00:00:00+01:00", 5},  // everything is older
      {"2025-03-14 00:00:00+01:00", 2},  // the digits, not the instant, decide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut + " in batches of " + std::to_string(c.batch));
    db_.reset();
    fs::remove_all(dir_ + "/data");
    db_ = Database::Start(path_);
    FillHistory(*db_);
    auto raw = Raw();
    // What "DELETE FROM logs WHERE timestamp < ?" leaves: the rows it
    // does not match.
    std::vector<std::string> want;
    {
      auto [st, err] = raw->Prepare(
          "SELECT id, source_id, message, timestamp FROM logs WHERE NOT timestamp < ? ORDER BY "
          "id");
      ASSERT_FALSE(err);
      ASSERT_FALSE(st.Bind(1, T(c.cut)));
      while (st.Step().value) {
        want.push_back(st.ColumnText(0) + "|" + st.ColumnText(1) + "|" + st.ColumnText(2) + "|" +
                       st.ColumnText(3));
      }
    }
    ASSERT_FALSE(db_->ClearLogByTime(T(c.cut), c.batch));
    EXPECT_EQ(Rows(*raw), want);
  }
}

TEST_F(DbTest, BatchedRetentionReachesIdsFarApart) {
  // Ids a long way apart are walked by the lines there are, not by the
  // numbers between them.
  auto raw = Raw();
  ASSERT_FALSE(
      raw->Exec("INSERT INTO logs (id, source_id, message, timestamp) VALUES "
                "(-5, 1, 'negative', '2020-01-01 00:00:00+00:00'),"
                "(7, 1, 'small', '2020-01-01 00:00:00+00:00'),"
                "(4000000000, 1, 'keep', '2030-01-01 00:00:00+00:00'),"
                "(9223372036854775806, 1, 'huge', '2020-01-01 00:00:00+00:00')"));
  ASSERT_FALSE(db_->ClearLogByTime(T("2025-01-01 00:00:00+00:00"), 1));
  EXPECT_EQ(Ids(*raw), (std::vector<int64_t>{4000000000}));
}

TEST_F(DbTest, ClearLogEmptiesOneStreamInBatchesAndLeavesTheOthers) {
  for (int64_t batch : {int64_t{1}, int64_t{4}, int64_t{47}, int64_t{48}, kClearLogBatchRows}) {
    SCOPED_TRACE("batches of " + std::to_string(batch));
    db_.reset();
    fs::remove_all(dir_ + "/data");
    db_ = Database::Start(path_);
    FillHistory(*db_);  // 94 lines of stream 1: two batches of 47
    auto raw = Raw();
    std::vector<std::string> others;
    {
      auto [st, err] = raw->Prepare(
          "SELECT id, source_id, message, timestamp FROM logs WHERE source_id != 1 ORDER BY id");
      ASSERT_FALSE(err);
      while (st.Step().value) {
        others.push_back(st.ColumnText(0) + "|" + st.ColumnText(1) + "|" + st.ColumnText(2) + "|" +
                         st.ColumnText(3));
      }
    }
    ASSERT_EQ(Ids(*raw, "source_id = 1").size(), 94u);
    ASSERT_FALSE(db_->ClearLog(1, batch));
    EXPECT_EQ(Rows(*raw), others);
    EXPECT_TRUE(db_->SelectLogById(1, -1, "", std::nullopt, std::nullopt).value.empty());
  }
}

// Between its batches a long delete lets the writes that wait have the
// writer: lines are stored while it is still under way.
TEST_F(DbTest, LongDeleteLetsOtherWritesIn) {
  const int64_t total = 100000;
  std::vector<LogRecord> lines(total, Line(1, "old", T("2020-01-01 00:00:00+00:00")));
  ASSERT_FALSE(db_->AddLogs(lines));
  std::atomic<bool> done = false;
  std::thread deleter([&] {
    EXPECT_FALSE(db_->ClearLogByTime(T("2025-01-01 00:00:00+00:00"), 10));
    done = true;
  });
  auto raw = Raw();
  EXPECT_TRUE(testutil::Eventually(
      [&] { return std::stoll(raw->QueryText("SELECT COUNT(*) FROM logs").value) < total; }, 30s));
  int stored = 0;
  for (; stored < 20 && !done; stored++) {
    ASSERT_FALSE(db_->AddLogs({Line(2, "live", T("2030-01-01 00:00:00+00:00"))}));
  }
  bool stored_while_deleting = !done;
  deleter.join();
  EXPECT_TRUE(stored_while_deleting) << "only " << stored << " writes before the delete ended";
  EXPECT_EQ(Count("logs"), stored);
}

// ---- The write-ahead log

TEST_F(DbTest, StartLeavesTheWriteAheadLogEmpty) {
  // A history written and mostly deleted: the VACUUM rewrites the file
  // through the write-ahead log, which is then emptied.
  std::vector<LogRecord> lines(20000, Line(1, std::string(200, 'x')));
  ASSERT_FALSE(db_->AddLogs(lines));
  ASSERT_FALSE(db_->ClearLog(1));
  db_.reset();
  capture_ = std::make_shared<CaptureHandler>();
  base::log::SetHandler(capture_);
  db_ = Database::Start(path_);
  EXPECT_EQ(FileSize(path_ + "-wal"), 0);
  EXPECT_FALSE(capture_->Find("Error checkpointing database"));
  // The file still works.
  ASSERT_FALSE(db_->AddLogs({Line(1, "after")}));
  EXPECT_EQ(db_->SelectLogById(1, 10, "", std::nullopt, std::nullopt).value.size(), 1u);
}

TEST_F(DbTest, WriteAheadLogShrinksAfterALargeWrite) {
  // A reader holding its snapshot keeps the log from being reused, so a
  // large write makes it grow; once the reader is done and the log has
  // been copied back, the next writes cut it down to the limit.
  auto reader = Raw();
  ASSERT_FALSE(reader->Exec("BEGIN"));
  ASSERT_EQ(reader->QueryText("SELECT COUNT(*) FROM logs").value, "0");
  std::vector<LogRecord> lines(3000, Line(1, std::string(1000, 'y')));
  for (int i = 0; i < 10; i++) ASSERT_FALSE(db_->AddLogs(lines));
  int64_t grown = FileSize(path_ + "-wal");
  EXPECT_GT(grown, 24 << 20);
  ASSERT_FALSE(reader->Exec("COMMIT"));
  reader.reset();
  for (int i = 0; i < 3; i++) ASSERT_FALSE(db_->AddLogs({Line(1, "small")}));
  EXPECT_LE(FileSize(path_ + "-wal"), 16 << 20) << "grown to " << grown;
}

// ---- A database file deleted while open

TEST_F(DbTest, DeletedDatabaseIsMadeAgainAndTheBatchStoredThere) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> lose;
  } cases[] = {
      {"deleted", [](const std::string& p) { fs::remove(p); }},
      {"moved away", [](const std::string& p) { fs::rename(p, p + ".moved"); }},
      {"its folder deleted",
       [](const std::string& p) { fs::remove_all(fs::path(p).parent_path()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();
    fs::remove_all(dir_ + "/data");
    db_ = Database::Start(path_);
    capture_ = std::make_shared<CaptureHandler>();
    base::log::SetHandler(capture_);

    ASSERT_FALSE(db_->AddLogs({Line(1, "before a"), Line(1, "before b")}));
    // A read connection of the old file is idle in the pool.
    ASSERT_EQ(db_->SelectLogById(1, 10, "", std::nullopt, std::nullopt).value.size(), 2u);
    c.lose(path_);
    ASSERT_FALSE(db_->AddLogs({Line(1, "after a"), Line(2, "after b")}));

    auto lost = capture_->Find("Database file was deleted, opening it again");
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->level, 8);
    EXPECT_EQ(AttrText(*lost, "path"), path_);
    ASSERT_TRUE(fs::exists(path_));
    // Reads follow the new file at once.
    auto [rows, err] = db_->SelectLogById(1, 10, "", std::nullopt, std::nullopt);
    ASSERT_FALSE(err);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Message, "after a");
    // The new file has the whole schema: the other writes work there too.
    ASSERT_FALSE(db_->AddServerStateLog(base::Time::Now()));
    ASSERT_FALSE(db_->SetAllive());
    auto [event, event_err] = db_->AddStreamEvent(2, 1, base::Time::Now());
    ASSERT_FALSE(event_err);

    // After a restart the lines written since the loss are there.
    db_.reset();
    db_ = Database::Start(path_);
    auto [kept, kept_err] = db_->SelectLogById(2, 10, "", std::nullopt, std::nullopt);
    ASSERT_FALSE(kept_err);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].Message, "after b");
    EXPECT_EQ(db_->GetStreamEvents(2).value.size(), 1u);
    EXPECT_EQ(Raw()->QueryText("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'").value,
              "3");
  }
  // One loss is noticed once: the file made again is not taken for lost.
  capture_ = std::make_shared<CaptureHandler>();
  base::log::SetHandler(capture_);
  ASSERT_FALSE(db_->AddLogs({Line(3, "steady")}));
  EXPECT_FALSE(capture_->Find("Database file was deleted, opening it again"));
}

TEST_F(DbTest, TransactionOfALostFileIsStoredInTheNewOne) {
  // The run-end transaction of the log receiver (lines, event and report
  // together) meets a file deleted before it began or while it ran: all of
  // it lands in the new file, once.
  for (bool during : {false, true}) {
    SCOPED_TRACE(during ? "deleted during the transaction" : "deleted before it");
    db_.reset();
    fs::remove_all(dir_ + "/data");
    db_ = Database::Start(path_);
    ASSERT_FALSE(db_->AddLogs({Line(1, "old")}));
    if (!during) fs::remove(path_);
    int runs = 0;
    ASSERT_FALSE(db_->Transaction([&](Writer& w) -> base::Error {
      if (during && runs == 0) fs::remove(path_);
      runs++;
      if (auto err = w.AddLogs({Line(5, "end line")})) return err;
      auto [id, err] = w.AddStreamEvent(5, 2, base::Time::Now());
      if (err) return err;
      auto [last, sel_err] = w.SelectLogById(5, 100);
      if (sel_err) return sel_err;
      Report r;
      r.StreamEventID = id;
      r.Message = last.at(0).Message;
      r.Timestamp = last.at(0).Timestamp;
      return w.InsertReports({r});
    }));
    EXPECT_EQ(runs, during ? 2 : 1);
    db_.reset();
    db_ = Database::Start(path_);
    auto [events, err] = db_->GetStreamEvents(5);
    ASSERT_EQ(events.size(), 1u);
    auto [report, rerr] = db_->GetReports(events[0].ID);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].Message, "end line");
    EXPECT_EQ(db_->SelectLogById(5, 10, "", std::nullopt, std::nullopt).value.size(), 1u);
    EXPECT_TRUE(db_->SelectLogById(1, 10, "", std::nullopt, std::nullopt).value.empty());
  }
}

}  // namespace
}  // namespace database::testing
