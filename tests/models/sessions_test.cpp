/*
 * Runs process reports and stream sessions against a real database, starting from hand-made log
 * lines and stream events. Lines are stored first, then a stop event, and MakeReport keeps the
 * stream's latest lines under that event's id, where GetReport finds them. CloseOldSessions joins
 * the two: it compares events with the last recorded downtime, adds a missing stop event and
 * leaves a report for it. Event value 1 opens a session and 2 closes it.
 */
#include <gtest/gtest.h>

#include "../database/db_fixture.h"
#include "ffrule/ffprocess/engine.h"
#include "ffrule/runtime/runtime.h"
#include "models/process_reports/process_reports.h"
#include "models/stream_evenst/stream_evenst.h"
#include "testutil/service_env.h"

namespace models {
namespace {

using database::testing::DbTest;
using database::testing::Line;
using database::testing::T;

// A real database and an empty process table on its own loops.
class SessionsTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    rt_ = std::make_unique<ffrule::runtime::Runtime>(testutil::TestLoops());
    table_ = std::make_unique<ffrule::storage::ProcessTable>(ffrule::ffprocess::Engine::Make(*rt_));
  }
  void TearDown() override {
    // Deletion and the table's destruction happen while the loops still run; only then are the
    // loops stopped and the database fixture taken down.
    EXPECT_TRUE(table_->DeleteAll(true));
    table_.reset();
    testutil::StopLoops(*rt_);
    DbTest::TearDown();
  }
  base::Result<process_reports::Report> GetReport(int64_t event_id) {
    return process_reports::GetReport(*db_, *table_, event_id);
  }

  std::unique_ptr<ffrule::runtime::Runtime> rt_;
  std::unique_ptr<ffrule::storage::ProcessTable> table_;
};

TEST_F(SessionsTest, ReportOfTheNewestHundredLines) {
  std::vector<database::LogRecord> lines;
  // 520 lines for stream 7 meet a limit of 100, so the report must hold the 20 "run" lines plus 80
  // "old" ones, and nothing of stream 8.
  for (int i = 0; i < 500; i++)
    lines.push_back(Line(7, "old " + std::to_string(i), T("2026-01-01 10:00:00+01:00")));
  for (int i = 0; i < 20; i++)
    lines.push_back(Line(7, "run " + std::to_string(i), T("2026-01-02 10:00:00.5+01:00")));
  lines.push_back(Line(8, "other stream"));
  ASSERT_FALSE(db_->AddLogs(lines));
  auto [event, err] = db_->AddStreamEvent(7, 2, T("2026-01-02 10:00:01+01:00"));
  ASSERT_FALSE(err);
  ASSERT_FALSE(process_reports::MakeReport(*db_, event, 7));
  auto [report, rerr] = GetReport(event);
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_EQ(report.Lines.size(), 100u);
  EXPECT_EQ(report.ProcessName, "");  // no such stream in the table
  int runs = 0;
  for (const auto& l : report.Lines) runs += l.Message.starts_with("run ");
  EXPECT_EQ(runs, 20);
  // IDs count down to 1 at the newest line, so the oldest line kept carries 100.
  EXPECT_EQ(report.Lines.front().ID, 100);
  EXPECT_EQ(report.Lines.back().ID, 1);
  EXPECT_EQ(report.TimeStampStart.DbText(), "2026-01-01 10:00:00+01:00");
  EXPECT_EQ(report.TimeStampEnd.DbText(), "2026-01-02 10:00:00.5+01:00");
  // A line's text timestamp drops the fraction and the offset, while TimeStampEnd keeps both.
  EXPECT_EQ(report.Lines.back().Timestamp, "2026-01-02 10:00:00");
  std::string json = base::ToJson(report);
  EXPECT_NE(json.find(R"("time_stamp_end":"2026-01-02T10:00:00.5+01:00")"), std::string::npos)
      << json;
}

TEST_F(SessionsTest, ReportLinesAndErrors) {
  std::vector<database::Report> rows;
  for (int i = 0; i < 150; i++)
    rows.push_back({i + 1, 5, "m" + std::to_string(i), T("2025-03-14 09:26:53.25+02:00")});
  // Only the first 100 of the 150 rows are kept, in their order, with ID 100 minus the index: row
  // 0 gives 100, row 99 gives 1.
  auto lines = process_reports::MakeReportLines(rows);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines[0].ID, 100);
  EXPECT_EQ(lines[0].Message, "m0");
  EXPECT_EQ(lines[99].ID, 1);
  EXPECT_EQ(lines[0].Timestamp, "2025-03-14 09:26:53");

  auto [event, err] = db_->AddStreamEvent(3, 2, base::Time::Now());
  ASSERT_FALSE(err);
  EXPECT_EQ(GetReport(event).err.Text(), "report not found");
  // A stream without lines gives an empty report: nothing stored, no error.
  EXPECT_FALSE(process_reports::MakeReport(*db_, event, 3));
  EXPECT_EQ(GetReport(event).err.Text(), "report not found");
  // Rows whose event row is missing.
  ASSERT_FALSE(db_->InsertReports({{0, 999, "orphan", base::Time::Now()}}));
  // Report rows exist here, so the failure comes from the event lookup; a prefix is added to its
  // text while ErrNoRows stays recognisable through Is.
  auto orphan = GetReport(999);
  EXPECT_TRUE(orphan.err.Is(database::ErrNoRows)) << orphan.err.Text();
  EXPECT_TRUE(orphan.err.Text().starts_with("failed to get event: ")) << orphan.err.Text();
}

TEST_F(SessionsTest, GetSessionNewestTwoHundredOldestFirst) {
  for (int i = 0; i < 250; i++) {
    ASSERT_FALSE(
        db_->AddStreamEvent(4, 1 + i % 2,
                            base::Time::Local(base::SysTime(std::chrono::seconds(1700000000 + i))))
            .err);
  }
  // 250 events one second apart, cut to the newest 200, leave i = 50 to 249, hence a first
  // timestamp of 1700000000 + 50.
  auto [events, err] = stream_evenst::GetSession(*db_, 4);
  ASSERT_FALSE(err);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 200u);
  EXPECT_LT(events->front().Timestamp, events->back().Timestamp);
  EXPECT_EQ(events->front().Timestamp.UnixSeconds(), 1700000050);
  // A stream without events yields an unset value, not an empty list.
  EXPECT_FALSE(stream_evenst::GetSession(*db_, 5).value);
}

TEST_F(SessionsTest, CloseOldSessions) {
  // Never ran with this database: nothing to close.
  ASSERT_FALSE(stream_evenst::CloseOldSessions(*db_, {1}));
  EXPECT_TRUE(capture_->Find("No previous server state logs found — nothing to close."));

  ASSERT_FALSE(db_->AddServerStateLog(T("2026-01-01 08:00:00+00:00")));
  // The recorded downtime is the border between runs, so it is read back and events are placed
  // five minutes on either side of it.
  auto [alive, err] = db_->GetLastServerStateLog();
  ASSERT_FALSE(err);
  base::Time before = base::Time::Local(alive.Downtime.Utc() - std::chrono::minutes(5));
  base::Time after = base::Time::Local(alive.Downtime.Utc() + std::chrono::minutes(5));
  // 1: open session from the previous run; 2: closed; 3: started by this run; 4: never ran.
  ASSERT_FALSE(db_->AddStreamEvent(1, 1, before).err);
  ASSERT_FALSE(db_->AddLogs({Line(1, "last line", before)}));
  ASSERT_FALSE(db_->AddStreamEvent(2, 1, before).err);
  ASSERT_FALSE(
      db_->AddStreamEvent(2, 2, base::Time::Local(before.Utc() + std::chrono::minutes(1))).err);
  ASSERT_FALSE(db_->AddStreamEvent(3, 1, after).err);
  ASSERT_FALSE(stream_evenst::CloseOldSessions(*db_, {1, 2, 3, 4}));

  auto [last1, e1] = db_->GetLastStreamEvent(1);
  ASSERT_FALSE(e1);
  EXPECT_EQ(last1.Event, 2);
  // The added stop event is dated at the recorded downtime, not at the time of the call.
  EXPECT_EQ(last1.Timestamp, alive.Downtime);
  auto [report, rerr] = GetReport(last1.ID);
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_EQ(report.Lines.size(), 1u);
  EXPECT_EQ(report.Lines[0].Message, "last line");
  EXPECT_EQ(db_->GetStreamEvents(2).value.size(), 2u);
  EXPECT_EQ(db_->GetLastStreamEvent(3).value.Event, 1);
  // Stream 4 has no event at all; that is logged as a warning with its id and does not fail the
  // call.
  auto warn = capture_->Find("failed to get last stream event");
  ASSERT_TRUE(warn);
  EXPECT_EQ(database::testing::AttrText(*warn, "id"), "4");
}

}  // namespace
}  // namespace models
