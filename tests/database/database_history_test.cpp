// Reports, stream events and the up/down log.
#include <gtest/gtest.h>

#include "base/json.h"
#include "database/database.h"
#include "database/db_fixture.h"

namespace database::testing {
namespace {

// Leaves ID alone, because the table numbers the rows itself and InsertReports ignores the value
// in the record.
Report Row(int64_t event_id, std::string message, base::Time ts) {
  Report r;
  r.StreamEventID = event_id;
  r.Message = std::move(message);
  r.Timestamp = ts;
  return r;
}

// ---- Reports

TEST_F(DbTest, ReportsComeBackInTimestampTextOrder) {
  // The rows go in out of time order and with a second event among them, so neither insertion
  // order nor a missing filter can pass. The stored text decides the order: "12:00:00+01:00" comes
  // before "12:00:00.5+01:00" because '+' sorts before '.', which here agrees with the real times.
  ASSERT_FALSE(db_->InsertReports({
      Row(5, "third", T("2025-03-14 12:00:01+01:00")),
      Row(5, "second", T("2025-03-14 12:00:00.5+01:00")),
      Row(6, "other report", T("2025-03-14 11:00:00+01:00")),
      Row(5, "first", T("2025-03-14 12:00:00+01:00")),
      Row(5, "'); DROP TABLE reports;--", T("2025-03-14 12:00:02+01:00")),
  }));
  auto [rows, err] = db_->GetReports(5);
  ASSERT_FALSE(err);
  std::vector<std::string> got;
  for (const auto& r : rows) {
    got.push_back(r.Message);
    EXPECT_EQ(r.StreamEventID, 5);
  }
  // The message that looks like SQL comes back unchanged as the last row, so it was stored as data
  // and not run.
  EXPECT_EQ(got,
            (std::vector<std::string>{"first", "second", "third", "'); DROP TABLE reports;--"}));
  EXPECT_EQ(rows[0].ID, 4);  // row ids, the records' own IDs being ignored
  EXPECT_EQ(rows[1].Timestamp, T("2025-03-14 12:00:00.5+01:00"));

  // An event without reports gives an empty list and no error, unlike the single-row reads, which
  // answer ErrNoRows.
  auto [none, none_err] = db_->GetReports(77);
  EXPECT_FALSE(none_err);
  EXPECT_TRUE(none.empty());
}

TEST_F(DbTest, ReportsAreNeverFiledUnderEventIdZero) {
  // The valid row stands first on purpose: a count of zero then shows that the whole call is
  // refused, not just the row with event id 0.
  base::Error err =
      db_->InsertReports({Row(3, "fine", base::Time::Now()), Row(0, "orphan", base::Time::Now())});
  EXPECT_TRUE(err.Is(ErrReportWithoutEvent)) << err.Text();
  EXPECT_EQ(Count("reports"), 0);
  EXPECT_TRUE(db_->GetReports(0).value.empty());
}

TEST_F(DbTest, InsertReportsIsAllOrNothing) {
  ASSERT_FALSE(db_->InsertReports({}));  // an empty report stores nothing and succeeds
  // The trigger aborts the insert of one chosen message, which gives a failure in the middle of a
  // call without touching the code under test.
  ASSERT_FALSE(
      Raw()->Exec("CREATE TRIGGER refuse BEFORE INSERT ON reports WHEN NEW.message = 'boom' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  std::vector<Report> rows;
  // The refused row is the last of 100, so 99 inserts have already succeeded and must be rolled
  // back for the count to be 0.
  for (int i = 0; i < 100; i++)
    rows.push_back(Row(8, i == 99 ? "boom" : "line", base::Time::Now()));
  EXPECT_TRUE(db_->InsertReports(rows));
  EXPECT_EQ(Count("reports"), 0);
  // Without the refused row the same 99 lines are accepted, which also shows that the failed call
  // left no transaction open.
  rows.pop_back();
  ASSERT_FALSE(db_->InsertReports(rows));
  EXPECT_EQ(Count("reports"), 99);
}

// ---- Stream events

TEST_F(DbTest, AddStreamEventReturnsTheIdThatGetStreamEventFinds) {
  auto [first, err] = db_->AddStreamEvent(3, 1, T("2025-03-14 12:00:00+01:00"));
  ASSERT_FALSE(err) << err.Text();
  auto [second, err2] = db_->AddStreamEvent(3, 2, T("2025-03-14 12:05:00.25+01:00"));
  ASSERT_FALSE(err2);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);

  auto [ev, get_err] = db_->GetStreamEvent(second);
  ASSERT_FALSE(get_err);
  EXPECT_EQ(ev.ID, 2);
  EXPECT_EQ(ev.SourceID, 3);
  EXPECT_EQ(ev.Event, 2);
  EXPECT_EQ(ev.Timestamp.DbText(), "2025-03-14 12:05:00.25+01:00");
  // JSON puts a 'T' between date and time where the database text has a space; fraction and offset
  // are the same in both.
  EXPECT_EQ(base::ToJson(ev),
            R"({"id":2,"source_id":3,"event":2,"timestamp":"2025-03-14T12:05:00.25+01:00"})");
}

TEST_F(DbTest, SingleRowReadsAnswerNoRowsByIdentity) {
  // Nothing is stored here, so the three reads that return one row have nothing to give. They must
  // fail with ErrNoRows itself, which callers can tell apart from a real database error.
  base::Error errs[] = {db_->GetStreamEvent(42).err, db_->GetLastStreamEvent(42).err,
                        db_->GetLastServerStateLog().err};
  for (const auto& e : errs) EXPECT_TRUE(e.Is(ErrNoRows)) << e.Text();
  auto [events, err] = db_->GetStreamEvents(42);
  EXPECT_FALSE(err);
  EXPECT_TRUE(events.empty());
}

TEST_F(DbTest, StreamEventsAreOrderedByTimestampText) {
  // Stored out of order: the newest by text is not the newest by id.
  ASSERT_FALSE(db_->AddStreamEvent(1, 1, T("2025-03-14 12:00:00+01:00")).err);    // id 1
  ASSERT_FALSE(db_->AddStreamEvent(1, 2, T("2025-03-14 14:00:00+01:00")).err);    // id 2
  ASSERT_FALSE(db_->AddStreamEvent(1, 1, T("2025-03-14 13:00:00.5+01:00")).err);  // id 3
  ASSERT_FALSE(db_->AddStreamEvent(2, 1, T("2025-03-15 00:00:00+01:00")).err);    // id 4
  auto [last, err] = db_->GetLastStreamEvent(1);
  ASSERT_FALSE(err);
  EXPECT_EQ(last.ID, 2);
  auto [events, list_err] = db_->GetStreamEvents(1);
  ASSERT_FALSE(list_err);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].ID, 2);
  EXPECT_EQ(events[1].ID, 3);
  EXPECT_EQ(events[2].ID, 1);
}

TEST_F(DbTest, GetStreamEventsReturnsTheNewest200) {
  base::Time t0 = T("2025-03-14 12:00:00+01:00");
  for (int i = 0; i < 250; i++) {
    // Row i gets id i + 1 and a time i seconds after t0. Keeping t0's offset matters: with one
    // offset throughout, text order and time order agree.
    ASSERT_FALSE(db_->AddStreamEvent(5, i % 2 + 1,
                                     base::Time(t0.Utc() + std::chrono::seconds(i), t0.Offset()))
                     .err);
  }
  auto [events, err] = db_->GetStreamEvents(5);
  ASSERT_FALSE(err);
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().ID, 250);
  // The newest 200 of ids 1 to 250 run from 250 down to 51, since 250 - 200 + 1 = 51.
  EXPECT_EQ(events.back().ID, 51);
}

// ---- Up/down log

TEST_F(DbTest, EmptyStateLogGivesAnEmptyPageAndAllowsSetAllive) {
  // With no row to update, SetAllive succeeds and must not insert one.
  ASSERT_FALSE(db_->SetAllive());
  EXPECT_EQ(Count("server_state_log"), 0);
  auto [page, err] = db_->GetServerStateLog(1, 10);
  ASSERT_FALSE(err);
  // Data is optional, and an empty page still holds a list; that is why the JSON below has [] for
  // data.
  ASSERT_TRUE(page.Data.has_value());
  EXPECT_TRUE(page.Data->empty());
  EXPECT_EQ(page.Meta.Total, 0);
  EXPECT_EQ(base::ToJson(page), R"({"data":[],"meta":{"page":1,"per_page":10,"total":0}})");
}

TEST_F(DbTest, StateLogPagesNewestFirst) {
  for (int i = 0; i < 35; i++) ASSERT_FALSE(db_->AddServerStateLog(base::Time::Now()));
  struct Case {
    int page, per_page;
    int64_t first, last;
    size_t size;
  } cases[] = {
      {1, 10, 35, 26, 10},
      {3, 10, 15, 6, 10},  // rows 21 to 30 counted from the newest
      {4, 10, 5, 1, 5},
      {5, 10, 0, 0, 0},
  };
  // Page p skips (p - 1) * per_page rows from the newest. Page 3 skips 20 of the 35, so it runs
  // from id 15 down to 6; page 5 skips 40 and is empty, yet Total still says 35.
  for (const auto& c : cases) {
    auto [page, err] = db_->GetServerStateLog(c.page, c.per_page);
    ASSERT_FALSE(err) << c.page;
    EXPECT_EQ(page.Meta.Page, c.page);
    EXPECT_EQ(page.Meta.PerPage, c.per_page);
    EXPECT_EQ(page.Meta.Total, 35);
    ASSERT_EQ(page.Data->size(), c.size) << c.page;
    // The page past the end stops here, as front() and back() must not be called on an empty list.
    if (c.size == 0) continue;
    EXPECT_EQ(page.Data->front().ID, c.first) << c.page;
    EXPECT_EQ(page.Data->back().ID, c.last) << c.page;
  }
}

TEST_F(DbTest, SetAlliveMovesOnlyTheNewestDowntime) {
  base::Time up1 = T("2025-03-14 08:00:00+01:00");
  base::Time up2 = T("2025-03-14 09:00:00.75+01:00");
  base::Time before = base::Time::Now();
  ASSERT_FALSE(db_->AddServerStateLog(up1));
  ASSERT_FALSE(db_->AddServerStateLog(up2));
  auto [last, err] = db_->GetLastServerStateLog();
  ASSERT_FALSE(err);
  EXPECT_EQ(last.ID, 2);
  EXPECT_EQ(last.Uptime.DbText(), up2.DbText());
  // The caller passes just the uptime; the new row's downtime is filled in with a time no earlier
  // than the moment taken before the insert.
  EXPECT_GE(last.Downtime, before);

  // Both downtimes are set far back, so a row that SetAllive moves stands out from one it leaves
  // alone. Afterwards row 0, the newest, has a current downtime and row 1 keeps the year 2000.
  ASSERT_FALSE(Raw()->Exec("UPDATE server_state_log SET downtime = '2000-01-01 00:00:00+00:00'"));
  ASSERT_FALSE(db_->SetAllive());
  auto [page, page_err] = db_->GetServerStateLog(1, 10);
  ASSERT_FALSE(page_err);
  ASSERT_EQ(page.Data->size(), 2u);
  EXPECT_GE((*page.Data)[0].Downtime, before);
  EXPECT_EQ((*page.Data)[1].Downtime, T("2000-01-01 00:00:00+00:00"));
  EXPECT_EQ((*page.Data)[1].Uptime, up1);
}

}  // namespace
}  // namespace database::testing
