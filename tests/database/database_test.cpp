/*
 * Exercises the database layer against real SQLite files: opening and schema, file modes, batched
 * line storage, filtered reads, deletes, and times kept as text. The tests share a fixture in
 * which db_ is the object under test, Raw() gives a separate connection to the same file, and
 * capture_ holds the log records written so far. The separate connection seeds rows, plants
 * triggers that make an insert fail, drops tables or holds the write lock, so failures come from
 * SQLite itself. Some tests replace db_ by calling Start again, on the same path or another, to
 * see what survives a reopening.
 */
#include "database/database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "database/db_fixture.h"
#include "testutil/other_user.h"

namespace database::testing {
namespace {

using namespace std::chrono_literals;

// ---- Start and schema

struct Column {
  // One row of a table's description. The defaulted comparison lets a whole column list be
  // checked, order included, with a single EXPECT_EQ.
  std::string name, type;
  bool pk;
  bool operator==(const Column&) const = default;
};

std::vector<Column> Columns(Connection& c, const std::string& table) {
  auto [st, err] = c.Prepare("SELECT name, type, pk FROM pragma_table_info(?)");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(st.Bind(1, table));
  std::vector<Column> out;
  while (st.Step().value)
    out.push_back({st.ColumnText(0), st.ColumnText(1), st.ColumnInt64(2) != 0});
  return out;
}

TEST_F(DbTest, StartCreatesTheSchemaOnAFreshFile) {
  ASSERT_TRUE(std::filesystem::exists(path_));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/data").c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the folder must be 0755, with 077 it must be 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  auto raw = Raw();
  Column id{"id", "INTEGER", true};
  struct Case {
    std::string table;
    std::vector<Column> want;
  } cases[] = {
      {"logs",
       {id,
        {"source_id", "INTEGER", false},
        {"message", "TEXT", false},
        {"timestamp", "DATETIME", false}}},
      {"reports",
       {id,
        {"stream_event_id", "INTEGER", false},
        {"message", "TEXT", false},
        {"timestamp", "DATETIME", false}}},
      {"stream_events",
       {id,
        {"source_id", "INTEGER", false},
        {"event", "INTEGER", false},
        {"timestamp", "DATETIME", false}}},
      {"server_state_log", {id, {"uptime", "DATETIME", false}, {"downtime", "DATETIME", false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Columns(*raw, c.table), c.want) << c.table;
    auto [sql, err] =
        raw->QueryText("SELECT sql FROM sqlite_master WHERE name = '" + c.table + "'");
    EXPECT_NE(sql.find("AUTOINCREMENT"), std::string::npos) << c.table;
  }
  // The indexes of a stream's lines and events and of a run's report, and
  // no other.
  auto [indexes, err] = raw->QueryText(
      "SELECT group_concat(name || ' ON ' || tbl_name, ', ') FROM (SELECT name, tbl_name FROM "
      "sqlite_master WHERE type = 'index' ORDER BY name)");
  EXPECT_EQ(indexes,
            "logs_source_id ON logs, reports_stream_event_id ON reports, stream_events_source_id "
            "ON stream_events");
  // WAL mode is recorded in the file itself, so this other connection sees what Start has set.
  auto [mode, mode_err] = raw->QueryText("PRAGMA journal_mode");
  EXPECT_EQ(mode, "wal");

  EXPECT_TRUE(capture_->Find("Starting vacuuming old logs from database, please wait..."));
  EXPECT_TRUE(capture_->Find("Vacuuming old logs from database completed successfully."));
  // Level 8 is what a failed open is logged at, so a normal start must stay below it.
  for (const auto& r : capture_->Records()) EXPECT_LT(r.level, 8) << r.message;
}

TEST_F(DbTest, StartOnAnExistingFileKeepsItsRows) {
  // These two lines take ids 1 and 2 and are then deleted, so the table is empty when the file is
  // opened again.
  ASSERT_FALSE(db_->AddLogs({Line(1, "a"), Line(1, "b")}));
  ASSERT_FALSE(db_->ClearLog(1));
  // Start runs before the assignment releases the old object, so for a moment both have the file
  // open.
  db_ = Database::Start(path_);
  ASSERT_FALSE(db_->AddLogs({Line(1, "c")}));
  auto [rows, err] = db_->SelectLogById(1, 10, "", std::nullopt, std::nullopt);
  ASSERT_FALSE(err);
  ASSERT_EQ(rows.size(), 1u);
  // Ids are never reused, not even after deleting every row and reopening.
  EXPECT_EQ(rows[0].Id, 3);
}

TEST_F(DbTest, StartAdoptsAFileMadeInRollbackJournalMode) {
  std::string other = dir_ + "/old.db";
  {
    // Builds a file by hand with a logs table and nothing else. The connection lives in its own
    // block so that it is closed before Start opens the file.
    auto [conn, err] = Connection::Open(other, Connection::Mode::kCreate, 5000);
    ASSERT_FALSE(err);
    ASSERT_FALSE(
        conn->Exec("PRAGMA journal_mode = DELETE;"
                   "CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id INTEGER, "
                   "message TEXT, timestamp DATETIME);"
                   "INSERT INTO logs (source_id, message, timestamp) VALUES (4, 'old', '2024-01-02 "
                   "03:04:05+00:00');"));
  }
  db_ = Database::Start(other);
  auto [next, err] = db_->GetNextLogID();
  ASSERT_FALSE(err);
  // The one row of the old file has id 1, so numbering goes on from it instead of starting over.
  EXPECT_EQ(next, 2);
  auto [rows, sel_err] = db_->SelectLogById(4, 10, "", std::nullopt, std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Message, "old");
  EXPECT_EQ(rows[0].Timestamp, T("2024-01-02 03:04:05+00:00"));
  EXPECT_FALSE(db_->GetStreamEvents(1).err);  // the missing tables were made
}

// The history holds command lines with their stream keys: the database and
// its -wal and -shm files are the owner's alone, whatever the umask, and a
// set left readable by others is tightened when the service starts on it.
TEST_F(DbTest, TheFilesAreTheOwnersAlone) {
  // A umask of 0 takes no permission bits away, so modes of 0600 can come only from the code that
  // creates the files.
  const mode_t umask_was = ::umask(0);
  // The fixture's files were made under the earlier umask. The database is closed first, then its
  // folder is removed, so that Start creates everything anew under umask 0.
  db_.reset();
  std::filesystem::remove_all(dir_ + "/data");
  db_ = Database::Start(path_);
  // A write brings the -wal and -shm files into being. db_ has to stay open during the checks,
  // because SQLite normally removes both files when the last connection closes.
  ASSERT_FALSE(db_->AddLogs({Line(1, "Process started: ffmpeg -i srt://x?passphrase=secret")}));
  const std::string files[] = {path_, path_ + "-wal", path_ + "-shm"};
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask 07777 keeps the setuid, setgid and sticky bits as well, so a stray one would also
    // fail the comparison.
    return st.st_mode & 07777;
  };
  for (const auto& f : files) EXPECT_EQ(mode(f), 0600u) << f;

  for (const auto& f : files) ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  {
    // Opening a connection is enough to tighten the modes, even while db_ still has the same files
    // open.
    auto [again, err] = Connection::Open(path_, Connection::Mode::kCreate, 5000);
    ASSERT_FALSE(err) << err.Text();
  }
  for (const auto& f : files) EXPECT_EQ(mode(f), 0600u) << f;
  ::umask(umask_was);

  // Another local user who reaches the folder reads none of them.
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  // Both folders are made passable for other users, so that a refusal comes from the files' own
  // modes. The umask was put back before the skip above, because GTEST_SKIP leaves the test at
  // that point.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ + "/data").c_str(), 0755), 0);
  for (const auto& f : files) EXPECT_FALSE(testutil::NobodyCanOpen(f)) << f;
}

TEST_F(DbTest, StartThatCannotOpenLeavesEveryOperationFailing) {
  // A regular file named "plain" makes it impossible to create a folder beneath it, which is how
  // the first case fails before SQLite is reached.
  std::ofstream(dir_ + "/plain") << "x";
  // Each case has the expected log message and the attribute that must name the place that failed.
  struct Case {
    std::string path, message, key;
  } cases[] = {
      {dir_ + "/plain/sub/ffv.db", "Error creating database directory", "dir"},
      {dir_ + "/data", "Error opening database", "path"},  // a folder, not a file
  };
  for (const auto& c : cases) {
    // Start hands back an object even when it cannot open the file. Callers learn of the failure
    // from the log and from the ErrNotOpen that each operation below returns.
    auto db = Database::Start(c.path);
    auto rec = capture_->Find(c.message);
    ASSERT_TRUE(rec) << c.path;
    EXPECT_EQ(rec->level, 8);
    EXPECT_FALSE(AttrText(*rec, "error").empty());
    EXPECT_NE(AttrText(*rec, c.key), "");

    EXPECT_TRUE(db->AddLogs({Line(1, "x")}).Is(ErrNotOpen)) << c.path;
    EXPECT_TRUE(db->GetNextLogID().err.Is(ErrNotOpen));
    EXPECT_TRUE(db->SelectLogById(1, 1, "", std::nullopt, std::nullopt).err.Is(ErrNotOpen));
    // An empty report succeeds on an open database, so the check for an open database has to come
    // before the shortcut for an empty list.
    EXPECT_TRUE(db->InsertReports({}).Is(ErrNotOpen));
    EXPECT_TRUE(db->AddStreamEvent(1, 1, base::Time::Now()).err.Is(ErrNotOpen));
    EXPECT_TRUE(db->GetServerStateLog(1, 10).err.Is(ErrNotOpen));
    EXPECT_TRUE(db->SetAllive().Is(ErrNotOpen));
  }
}

// ---- AddLogs

TEST_F(DbTest, AddLogsStoresBatchesOfAnySizeInOrder) {
  // The sizes sit around the 300-row batch: none, one, just under, exactly one batch, one row
  // over, exactly two batches, and longer lists such as 1000, which leaves a last batch of 100.
  size_t sizes[] = {0, 1, 299, 300, 301, 600, 1000, 5000};
  int64_t source = 0;
  int64_t stored = 0;
  for (size_t n : sizes) {
    // Every size gets its own stream, so the read below returns just this round's lines, while
    // stored adds up the rows of all rounds so far.
    source++;
    std::vector<LogRecord> in;
    base::Time t0 = base::Time::Now();
    for (size_t i = 0; i < n; i++) {
      // Successive lines are one microsecond apart, so time order and id order are the same and
      // newest first has one possible result.
      in.push_back(Line(source, "line " + std::to_string(i),
                        base::Time(t0.Utc() + std::chrono::microseconds(i), t0.Offset())));
    }
    ASSERT_FALSE(db_->AddLogs(in)) << n;
    stored += static_cast<int64_t>(n);
    EXPECT_EQ(Count("logs"), stored) << n;

    auto [rows, err] = db_->SelectLogById(source, 100000, "", std::nullopt, std::nullopt);
    ASSERT_FALSE(err) << n;
    ASSERT_EQ(rows.size(), n);
    for (size_t k = 0; k < n; k++) {
      // Newest first: row k is record n-1-k, and ids follow the list order.
      const LogRecord& want = in[n - 1 - k];
      EXPECT_EQ(rows[k].Message, want.Message) << n;
      EXPECT_EQ(rows[k].Timestamp, want.Timestamp) << n;
      if (k > 0) {
        // Ids must fall by exactly one from row to row, also where one batch ends and the next
        // begins.
        EXPECT_EQ(rows[k].Id, rows[k - 1].Id - 1) << n;
      }
    }
  }
}

TEST_F(DbTest, AddLogsStoresNothingWhenAnyBatchFails) {
  // A trigger makes one row of the second 300-row batch fail.
  ASSERT_FALSE(
      Raw()->Exec("CREATE TRIGGER refuse BEFORE INSERT ON logs WHEN NEW.message = 'boom' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  std::vector<LogRecord> in;
  // Row 450 lies among rows 300 to 599. The first 300 rows have gone in by the time it fails and
  // have to be undone with the rest.
  for (int i = 0; i < 700; i++) in.push_back(Line(1, i == 450 ? "boom" : "ok"));
  base::Error err = db_->AddLogs(in);
  ASSERT_TRUE(err);
  // The text given to RAISE reaches the caller, so the error is the trigger's and not some other
  // failure.
  EXPECT_NE(err.Text().find("refused"), std::string::npos) << err.Text();
  EXPECT_EQ(Count("logs"), 0);

  // The failed call left no transaction open.
  ASSERT_FALSE(db_->AddLogs({Line(1, "after")}));
  EXPECT_EQ(Count("logs"), 1);
}

TEST_F(DbTest, AddLogsRetriesABatchThatMeetsABusyDatabase) {
  auto locker = Raw();
  ASSERT_FALSE(locker->Exec("BEGIN IMMEDIATE"));  // holds the write lock

  std::vector<LogRecord> in;
  // At 301 lines the list needs two batches, so the call still has a second batch to store after
  // the first one gets through.
  for (int i = 0; i < 301; i++) in.push_back(Line(7, "waiting " + std::to_string(i)));
  std::atomic<bool> done = false;
  base::Error result;
  // AddLogs blocks while the lock is held, so it runs on its own thread and the test can watch it
  // and later let the lock go. result is a plain variable and may be read only after the join;
  // done is atomic because it is read earlier.
  std::thread writer([&] {
    result = db_->AddLogs(in);
    done = true;
  });

  // The batch outlives the busy timeout, is reported busy, and is kept.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!capture_->Find("Database busy, retrying to store log lines") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(capture_->Find("Database busy, retrying to store log lines"));
  // The retry has been logged but the call has not returned: a busy database delays the lines and
  // does not drop them.
  EXPECT_FALSE(done);
  ASSERT_FALSE(locker->Exec("COMMIT"));

  // This wait shares the deadline set above, so both loops together have 60 seconds.
  while (Count("logs") < 301 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  writer.join();
  EXPECT_FALSE(result) << result.Text();
  EXPECT_EQ(Count("logs"), 301);
}

TEST_F(DbTest, WritesOtherThanLineBatchesReturnTheBusyError) {
  auto locker = Raw();
  ASSERT_FALSE(locker->Exec("BEGIN IMMEDIATE"));
  // ClearLog does not retry as AddLogs does. It hands the busy error to its caller, who has to
  // decide whether to try again.
  base::Error err = db_->ClearLog(1);
  ASSERT_FALSE(locker->Exec("COMMIT"));
  EXPECT_TRUE(IsBusy(err)) << err.Text();
}

// ---- SelectLogById

TEST_F(DbTest, SelectLogByIdFiltersByTimeTextAndMessage) {
  ASSERT_FALSE(db_->AddLogs({
      Line(1, "frame=1 Error one", T("2025-03-14 10:00:00+01:00")),   // id 1
      Line(1, "frame=2 warning", T("2025-03-14 11:00:00+01:00")),     // id 2
      Line(2, "other stream error", T("2025-03-14 11:30:00+01:00")),  // id 3
      Line(1, "abc 100%", T("2025-03-14 12:00:00+01:00")),            // id 4
      Line(1, "a_c error", T("2025-03-14 13:00:00.5+01:00")),         // id 5
  }));
  ASSERT_FALSE(db_->AddLogs({[] {
    // The logs table has no column for Event, so the 2 set here is not stored and the check below
    // expects 0 for every row.
    LogRecord r = Line(1, "the end", T("2025-03-14 14:00:00+01:00"));  // id 6
    r.Event = 2;
    return r;
  }()}));

  using OT = std::optional<base::Time>;
  // want lists ids newest first. The filter acts as a LIKE pattern found anywhere in the message:
  // "a_c" matches "abc 100%" as well as "a_c error". Bounds are compared as text. A lower bound of
  // 12:00:00+00:00 keeps id 4, stored as 12:00:00+01:00, because "+01" sorts after "+00", although
  // that line is really an hour earlier.
  struct Case {
    const char* name;
    int limit;
    std::string filter;
    OT from, to;
    std::vector<int64_t> want;
  } cases[] = {
      {"all", 100, "", {}, {}, {6, 5, 4, 2, 1}},
      {"limit", 2, "", {}, {}, {6, 5}},
      {"from inclusive", 100, "", T("2025-03-14 12:00:00+01:00"), {}, {6, 5, 4}},
      {"to inclusive", 100, "", {}, T("2025-03-14 11:00:00+01:00"), {2, 1}},
      {"between",
       100,
       "",
       T("2025-03-14 11:00:00+01:00"),
       T("2025-03-14 13:00:00.5+01:00"),
       {5, 4, 2}},
      {"fraction sorts after its second", 100, "", T("2025-03-14 13:00:00+01:00"), {}, {6, 5}},
      {"case-insensitive", 100, "ERROR", {}, {}, {5, 1}},
      {"percent wildcard", 100, "frame=%ing", {}, {}, {2}},
      {"underscore wildcard", 100, "a_c", {}, {}, {5, 4}},
      {"literal percent also matches", 100, "100%", {}, {}, {4}},
      {"filter and bounds",
       100,
       "error",
       T("2025-03-14 09:00:00+01:00"),
       T("2025-03-14 12:00:00+01:00"),
       {1}},
      {"no match", 100, "nothing like it", {}, {}, {}},
      {"bound in another zone compares digits",
       100,
       "",
       T("2025-03-14 12:00:00+00:00"),
       {},
       {6, 5, 4}},
  };
  for (const auto& c : cases) {
    auto [rows, err] = db_->SelectLogById(1, c.limit, c.filter, c.from, c.to);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    std::vector<int64_t> ids;
    for (const auto& r : rows) {
      ids.push_back(r.Id);
      EXPECT_EQ(r.SourceId, 1) << c.name;
      EXPECT_EQ(r.Event, 0) << c.name;
    }
    EXPECT_EQ(ids, c.want) << c.name;
  }
}

TEST_F(DbTest, SelectLogByIdLogsAndReturnsAQueryError) {
  // Without its table the query must fail. The error is both logged at level 8 and returned, with
  // the same text in each.
  ASSERT_FALSE(Raw()->Exec("DROP TABLE logs"));
  auto [rows, err] = db_->SelectLogById(1, 10, "", std::nullopt, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_TRUE(rows.empty());
  auto rec = capture_->Find("Error getting logs");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, 8);
  EXPECT_EQ(AttrText(*rec, "error"), err.Text());
}

TEST_F(DbTest, HostileTextIsStoredAndMatchedVerbatim) {
  // The explicit length of 10 keeps the text after the NUL; built from the bare literal, the
  // string would end at "nul". Such a message survives only if it is written and read by length.
  std::string texts[] = {
      "'); DROP TABLE logs;--", "it's \"quoted\" \\ back", std::string("nul\0inside", 10),
      "two\nlines\r",           "bad utf-8 \xff\xfe end",  "кириллица ✓",
  };
  std::vector<LogRecord> in;
  for (const auto& t : texts) in.push_back(Line(9, t));
  ASSERT_FALSE(db_->AddLogs(in));
  auto [rows, err] = db_->SelectLogById(9, 100, "", std::nullopt, std::nullopt);
  ASSERT_FALSE(err);
  ASSERT_EQ(rows.size(), std::size(texts));
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].Message, texts[std::size(texts) - 1 - i]);
  }

  // The first filter equals a stored message and finds that one row. The second occurs in no
  // message and must find none; if it were pasted into the SQL, its OR could match all six rows.
  // The second character, ')' or a space, tells the two apart.
  for (const auto& t : {std::string("'); DROP TABLE logs;--"), std::string("' OR '1'='1")}) {
    auto [found, find_err] = db_->SelectLogById(9, 100, t, std::nullopt, std::nullopt);
    ASSERT_FALSE(find_err) << t;
    EXPECT_EQ(found.size(), t[1] == ')' ? 1u : 0u) << t;
  }
  ASSERT_FALSE(db_->ClearLog(9));
  EXPECT_EQ(Count("logs"), 0);  // the table is still there
}

// ---- GetNextLogID, ClearLog, ClearLogByTime

TEST_F(DbTest, GetNextLogIdFollowsTheHighestStoredId) {
  // The answer is the highest stored id plus one, or 1 for an empty table. Three lines give 4;
  // clearing stream 1 removes ids 1 and 3 and leaves 2, so 3; clearing stream 2 empties the table,
  // so 1. The AUTOINCREMENT counter does not go back with it.
  EXPECT_EQ(db_->GetNextLogID().value, 1);
  ASSERT_FALSE(db_->AddLogs({Line(1, "a"), Line(2, "b"), Line(1, "c")}));
  EXPECT_EQ(db_->GetNextLogID().value, 4);
  ASSERT_FALSE(db_->ClearLog(1));
  EXPECT_EQ(db_->GetNextLogID().value, 3);
  ASSERT_FALSE(db_->ClearLog(2));
  EXPECT_EQ(db_->GetNextLogID().value, 1);
}

TEST_F(DbTest, ClearLogDeletesOnlyThatStream) {
  ASSERT_FALSE(db_->AddLogs({Line(1, "a"), Line(2, "b"), Line(1, "c")}));
  ASSERT_FALSE(db_->ClearLog(1));
  EXPECT_TRUE(db_->SelectLogById(1, 10, "", std::nullopt, std::nullopt).value.empty());
  EXPECT_EQ(db_->SelectLogById(2, 10, "", std::nullopt, std::nullopt).value.size(), 1u);
  auto rec = capture_->Find("Clearing logs for source");
  ASSERT_TRUE(rec);
  // Clearing one stream is logged at -4, well below the level 8 used for errors, with the stream's
  // id as an attribute.
  EXPECT_EQ(rec->level, -4);
  EXPECT_EQ(AttrText(*rec, "source_id"), "1");
}

TEST_F(DbTest, ClearLogByTimeComparesTheStoredText) {
  ASSERT_FALSE(db_->AddLogs({
      Line(1, "day before", T("2025-03-13 23:59:59+01:00")),
      Line(1, "after midnight local", T("2025-03-14 00:30:00+01:00")),  // 23:30 UTC the day before
      Line(1, "at the bound", T("2025-03-14 00:00:00+00:00")),
      Line(1, "later", T("2025-03-14 08:00:00+01:00")),
  }));
  // A line goes when its text sorts before the bound. "00:30:00+01:00" stays, since its digits are
  // higher even though the moment is earlier, and a line equal to the bound stays too.
  ASSERT_FALSE(db_->ClearLogByTime(T("2025-03-14 00:00:00+00:00")));
  auto [rows, err] = db_->SelectLogById(1, 10, "", std::nullopt, std::nullopt);
  ASSERT_FALSE(err);
  std::vector<std::string> left;
  for (const auto& r : rows) left.push_back(r.Message);
  EXPECT_EQ(left, (std::vector<std::string>{"later", "at the bound", "after midnight local"}));
  EXPECT_TRUE(capture_->Find("Clearing logs older than"));
}

TEST_F(DbTest, TimesAreStoredAsTextInTheirOwnZone) {
  ASSERT_FALSE(db_->AddLogs({
      Line(1, "whole", T("2025-03-14 12:00:00+01:00")),
      Line(1, "half", T("2025-03-14 12:00:00.5+01:00")),
      Line(1, "nanos", T("2025-03-14 12:00:00.123456789-05:30")),
      Line(1, "utc", T("2025-03-14 12:00:00Z")),
  }));
  // Reads the column through plain SQL, so the check sees the stored text itself and not a time
  // parsed and formatted again. Ordering by id gives the order of insertion.
  auto [st, err] = Raw()->Prepare("SELECT timestamp, typeof(timestamp) FROM logs ORDER BY id");
  ASSERT_FALSE(err);
  // Each time keeps its own offset and as many fraction digits as it needs, down to nanoseconds. A
  // 'Z' is written as +00:00.
  std::vector<std::string> want = {"2025-03-14 12:00:00+01:00", "2025-03-14 12:00:00.5+01:00",
                                   "2025-03-14 12:00:00.123456789-05:30",
                                   "2025-03-14 12:00:00+00:00"};
  for (const auto& w : want) {
    ASSERT_TRUE(st.Step().value);
    EXPECT_EQ(st.ColumnText(0), w);
    EXPECT_EQ(st.ColumnText(1), "text");
  }
  auto [rows, sel_err] = db_->SelectLogById(1, 10, "", std::nullopt, std::nullopt);
  ASSERT_EQ(rows.size(), 4u);
  // Rows come newest first, so index 1 is the third line stored. Its offset of -05:30 is -19800
  // seconds, with the minutes negative like the hours.
  EXPECT_EQ(rows[1].Timestamp.Offset(), -(5 * 3600 + 30 * 60));
  EXPECT_EQ(rows[1].Timestamp.DbText(), "2025-03-14 12:00:00.123456789-05:30");
}

// Row ids, stream ids and times past 32 bits (a board's word, its C
// library's time_t) are stored and read back whole.
TEST_F(DbTest, IdsAndTimesPastThirtyTwoBitsRoundTrip) {
  constexpr int64_t kSource = int64_t{3} << 31;  // 6442450944
  constexpr int64_t kLogId = int64_t{5} << 32;   // 21474836480
  constexpr int64_t kEventId = (int64_t{1} << 32) + 7;
  // Seeding rows with large ids through the raw connection moves the AUTOINCREMENT counters up, so
  // the rows added below get the next ids, also past 32 bits.
  ASSERT_FALSE(
      Raw()->Exec(fmt::format("INSERT INTO logs (id, source_id, message, timestamp) VALUES ({}, "
                              "{}, 'seed', '2026-01-01 00:00:00+00:00');"
                              "INSERT INTO stream_events (id, source_id, event, timestamp) VALUES "
                              "({}, {}, 1, '2026-01-01 00:00:00+00:00')",
                              kLogId, kSource, kEventId, kSource)));

  EXPECT_EQ(db_->GetNextLogID().value, kLogId + 1);
  base::Time late = T("2106-02-07 06:28:16.000000001+00:00");  // 2^32 s after the epoch
  ASSERT_FALSE(db_->AddLogs({Line(kSource, "late", late)}));
  auto [rows, err] = db_->SelectLogById(kSource, 10, "", std::nullopt, std::nullopt);
  ASSERT_FALSE(err);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Id, kLogId + 1);
  EXPECT_EQ(rows[0].SourceId, kSource);
  EXPECT_EQ(rows[0].Timestamp, late);
  // The extra nanosecond does not show in the whole seconds; the comparison of the full time above
  // covers it.
  EXPECT_EQ(rows[0].Timestamp.UnixSeconds(), int64_t{1} << 32);
  EXPECT_EQ(rows[1].Id, kLogId);

  auto [event, eerr] = db_->AddStreamEvent(kSource, 2, late);
  ASSERT_FALSE(eerr);
  EXPECT_EQ(event, kEventId + 1);
  // The leading 0 is the report's own id, which is ignored. The event id is the one that must not
  // be 0.
  ASSERT_FALSE(db_->InsertReports({{0, event, "report", late}}));
  auto [reports, rerr] = db_->GetReports(event);
  ASSERT_FALSE(rerr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].StreamEventID, event);
  auto [last, lerr] = db_->GetLastStreamEvent(kSource);
  ASSERT_FALSE(lerr);
  // The new event is the last one because its 2106 text sorts after the seeded event's 2026.
  EXPECT_EQ(last.ID, event);
  EXPECT_EQ(last.SourceID, kSource);
  EXPECT_EQ(last.Timestamp, late);
}

TEST_F(DbTest, ReadsRunBesideTheWriter) {
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; i++) {
    // Readers run both kinds of read until told to stop and count their errors, which are checked
    // once after the joins. Under WAL a reader does not block the writer, nor the writer a reader.
    readers.emplace_back([&] {
      while (!stop) {
        if (db_->SelectLogById(1, 50, "line", std::nullopt, std::nullopt).err) failures++;
        if (db_->GetNextLogID().err) failures++;
      }
    });
  }
  for (int b = 0; b < 20; b++) {
    // With 500 lines each call needs two batches, so reads can also fall in the middle of a call.
    std::vector<LogRecord> batch(500, Line(1, "line"));
    ASSERT_FALSE(db_->AddLogs(batch));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  // Twenty rounds of 500 lines use ids 1 to 10000, so the next is 10001 if no line was lost or
  // stored twice.
  EXPECT_EQ(db_->GetNextLogID().value, 10001);
}

}  // namespace
}  // namespace database::testing
