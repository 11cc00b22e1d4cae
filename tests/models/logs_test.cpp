#include "models/logs/logs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "../database/db_fixture.h"
#include "ffrule/ffprocess/engine.h"
#include "ffrule/runtime/runtime.h"
#include "models/process_reports/process_reports.h"
#include "socket_mgmt/socket_mgmt.h"
#include "testutil/driven_clock.h"
#include "testutil/eventually.h"
#include "testutil/push_recorder.h"
#include "testutil/service_env.h"

namespace models::logs {
namespace {

using database::Connection;
using database::testing::DbTest;
using database::testing::Line;
using namespace std::chrono_literals;
using testutil::Eventually;

// The receiver over a real database, a process table on its own loops and
// a real push queue, whose messages the test reads back; its ticks and
// pauses are on a clock the test moves.
class LogReceiverTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    rt_ = std::make_unique<ffrule::runtime::Runtime>(testutil::TestLoops());
    table_ = std::make_unique<ffrule::storage::ProcessTable>(
        ffrule::ffprocess::Engine::Make(*rt_, channel_));
  }
  void Start(Timings t) {
    receiver_ = std::make_unique<LogReceiver>(channel_, *db_, push_, *table_, t, clock_);
    ctx_ = base::Context::Make();
    ASSERT_FALSE(receiver_->Start(ctx_));
  }
  void TearDown() override {
    if (ctx_) ctx_->Cancel();
    if (receiver_) receiver_->Join();
    receiver_.reset();
    // Every stream has ended before the loops go.
    EXPECT_TRUE(table_->DeleteAll(true));
    table_.reset();
    testutil::StopLoops(*rt_);
    DbTest::TearDown();
  }
  void Offer(int64_t source, std::string message, int event = 0) {
    channel_->Put({0, source, std::move(message), event, base::Time::Now()});
  }
  // The number of lines in each push so far, in order.
  std::vector<size_t> Pushes() {
    while (auto m = pushed_->TryPop()) {
      auto [v, err] = base::ParseJson(*m);
      EXPECT_FALSE(err) << *m;
      EXPECT_TRUE(v.at("dp").is_null()) << *m;
      pushes_.push_back(v.at("log").as_array().size());
    }
    return pushes_;
  }
  int64_t Stored() { return Count("logs"); }
  // Moves the clock on once the receiver waits, so that its wait's deadline
  // was taken before the move.
  void Tick(std::chrono::nanoseconds d) {
    ASSERT_TRUE(Eventually([&] { return clock_->Waiting() >= 1; }, 20s));
    clock_->Advance(d);
  }

  std::shared_ptr<testutil::DrivenClock> clock_ = std::make_shared<testutil::DrivenClock>();
  std::shared_ptr<ffrule::fflog::LogRecordChannel> channel_ =
      std::make_shared<ffrule::fflog::LogRecordChannel>();
  socket_mgmt::PushQueue push_;
  std::shared_ptr<testutil::PushRecorder> pushed_ = testutil::PushRecorder::Join(push_);
  std::unique_ptr<ffrule::runtime::Runtime> rt_;
  std::unique_ptr<ffrule::storage::ProcessTable> table_;
  std::unique_ptr<LogReceiver> receiver_;
  std::shared_ptr<base::Context> ctx_;
  std::vector<size_t> pushes_;
};

TEST_F(LogReceiverTest, IdleLineIsPushedAtTheTickAndStoredLater) {
  Start({});  // the service's own ticks: 500 ms and 5 s
  Offer(1, "hello");
  Tick(500ms);
  ASSERT_TRUE(Eventually([&] { return !Pushes().empty(); }, 20s));
  EXPECT_EQ(Pushes()[0], 1u);
  // The next line's push at 4.5 s shows the receiver has looked at the time
  // there: the store tick has not come yet.
  Offer(1, "again");
  Tick(4000ms);
  ASSERT_TRUE(Eventually([&] { return Pushes().size() == 2; }, 20s));
  EXPECT_EQ(Stored(), 0);
  Tick(500ms);
  ASSERT_TRUE(Eventually([&] { return Stored() == 2; }, 20s));
}

// With no subscriber the lines are stored and nothing is pushed; one that
// joins gets, at the next tick, the lines from its join on, in order, and
// none taken before it joined.
TEST_F(LogReceiverTest, LinesArePushedOnlyWhileSomeoneListens) {
  ASSERT_TRUE(push_.Subscribers()->Leave(pushed_.get()));
  Start({500ms, 1s, 1000, 5000});
  Offer(1, "unheard 1");
  Tick(500ms);
  Offer(1, "unheard 2");
  Tick(20ms);
  // Taken, handled, and the receiver waits again.
  ASSERT_TRUE(Eventually([&] { return channel_->Size() == 0; }, 20s));
  ASSERT_TRUE(Eventually([&] { return clock_->Waiting() >= 1; }, 20s));

  auto late = testutil::PushRecorder::Join(push_);
  Offer(1, "heard 1");
  Offer(1, "heard 2");
  Tick(480ms);
  ASSERT_TRUE(Eventually([&] { return late->Waiting() == 1; }, 20s));
  auto m = late->TryPop();
  auto [v, err] = base::ParseJson(*m);
  ASSERT_FALSE(err) << *m;
  const auto& log = v.at("log").as_array();
  ASSERT_EQ(log.size(), 2u) << *m;
  EXPECT_EQ(log[0].at("message").as_string(), "heard 1");
  EXPECT_EQ(log[1].at("message").as_string(), "heard 2");
  EXPECT_FALSE(pushed_->TryPop());
  Tick(20ms);
  ASSERT_TRUE(Eventually([&] { return Stored() == 4; }, 20s));
}

TEST_F(LogReceiverTest, FullBatchesFlushAtOnce) {
  Start({60s, 60s, 1000, 1500});
  for (int i = 0; i < 1000; i++) Offer(2, "line " + std::to_string(i));
  Tick(20ms);  // the last few wait in the channel that long at most
  ASSERT_TRUE(Eventually([&] { return !Pushes().empty(); }, 20s));
  EXPECT_EQ(Pushes()[0], 1000u);
  EXPECT_EQ(Stored(), 0);
  for (int i = 0; i < 500; i++) Offer(2, "more");
  Tick(20ms);
  ASSERT_TRUE(Eventually([&] { return Stored() == 1500; }, 20s));
}

TEST_F(LogReceiverTest, EventsReportsAndIdCounter) {
  Start({60s, 60s, 1000, 5000});
  Offer(3, "Process started: ffmpeg -i x", 1);
  Tick(20ms);  // a lone line waits in the channel that long at most
  ASSERT_TRUE(Eventually([&] { return Count("stream_events") == 1; }, 20s));
  EXPECT_EQ(Stored(), 0);  // a start writes no batch and makes no report
  EXPECT_EQ(Count("reports"), 0);
  Offer(3, "frame=1");
  Offer(3, "Process #3 exited with error: exit status 1", 2);
  Tick(20ms);
  ASSERT_TRUE(Eventually([&] { return Count("reports") == 3; }, 20s));
  EXPECT_EQ(Stored(), 3);  // written at the end, the end line included
  auto [last, err] = db_->GetLastStreamEvent(3);
  ASSERT_FALSE(err);
  EXPECT_EQ(last.Event, 2);
  auto [report, rerr] = process_reports::GetReport(*db_, *table_, last.ID);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(report.Lines.back().Message, "Process #3 exited with error: exit status 1");
}

TEST_F(LogReceiverTest, StartRaisesTheStreamIdCounterAboveTheStoredLines) {
  ASSERT_FALSE(db_->AddLogs({Line(9, "a"), Line(9, "b"), Line(9, "c")}));
  Start({60s, 60s, 1000, 5000});
  auto desc = std::make_shared<ffrule::ffprocess::ProcDesc>();
  desc->Name = "fresh";
  auto [id, err] = table_->AddProcess(desc);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GT(id, 3);
}

TEST_F(LogReceiverTest, StartFailsWithoutADatabaseAndStartsNothing) {
  std::ofstream(dir_ + "/plain") << "x";
  auto unopened = database::Database::Start(dir_ + "/plain/ffv.db");
  LogReceiver receiver(channel_, *unopened, push_, *table_);
  auto ctx = base::Context::Make();
  EXPECT_TRUE(receiver.Start(ctx).Is(database::ErrNotOpen));
  receiver.Join();  // nothing started, nothing to wait for
}

TEST_F(LogReceiverTest, CancelledReceiverStoresEverythingItWasGiven) {
  Start({60s, 60s, 1000, 5000});
  Offer(4, "Process started: x", 1);
  Offer(4, "pending");
  Offer(4, "Process stopped", 2);
  Offer(5, "still in the channel");
  ctx_->Cancel();
  receiver_->Join();
  // Every line, the end event and its report are stored before it returns.
  EXPECT_EQ(Stored(), 4);
  EXPECT_EQ(Count("stream_events"), 2);
  EXPECT_EQ(Count("reports"), 3);
  // Records offered after the end are dropped without waiting.
  Offer(4, "too late");
  EXPECT_EQ(channel_->Size(), 0u);
}

TEST_F(LogReceiverTest, LongLinesFlushTheBatchesByTheirBytes) {
  Timings t{60s, 60s, 1000, 5000};
  t.push_bytes = 1000;
  t.store_bytes = 2000;
  Start(t);
  for (int i = 0; i < 3; i++) Offer(6, std::string(900, 'a' + i));
  Tick(20ms);
  ASSERT_TRUE(Eventually([&] { return Stored() == 3; }, 20s));
  EXPECT_EQ(Pushes(), std::vector<size_t>{2});  // the third waits for the tick
}

// The driven clock, counting the waits begun on it.
class CountingClock final : public base::Clock {
 public:
  explicit CountingClock(std::shared_ptr<testutil::DrivenClock> c) : c_(std::move(c)) {}
  TimePoint Now() const override { return c_->Now(); }
  base::SysTime Wall() const override { return c_->Wall(); }
  std::unique_ptr<Timer> At(boost::asio::io_context& loop, TimePoint at, Report r) override {
    return c_->At(loop, at, std::move(r));
  }
  std::unique_ptr<Timer> After(boost::asio::io_context& loop, std::chrono::nanoseconds d,
                               Report r) override {
    return c_->After(loop, d, std::move(r));
  }
  bool WaitUntil(base::Mutex& mu, base::CondVar& cv, TimePoint at,
                 const std::function<bool()>& ready) const override FFV_REQUIRES(mu) {
    waits_++;
    return c_->WaitUntil(mu, cv, at, ready);
  }
  int Waits() const { return waits_.load(); }

 private:
  std::shared_ptr<testutil::DrivenClock> c_;
  mutable std::atomic<int> waits_{0};
};

// With nothing in the channel and nothing batched, the receiver sleeps
// through its ticks: time passing wakes it to look, and it waits on in the
// same wait, until a line comes.
TEST_F(LogReceiverTest, AQuietReceiverSleepsUntilALineComes) {
  auto counting = std::make_shared<CountingClock>(clock_);
  receiver_ = std::make_unique<LogReceiver>(channel_, *db_, push_, *table_, Timings{}, counting);
  ctx_ = base::Context::Make();
  ASSERT_FALSE(receiver_->Start(ctx_));
  ASSERT_TRUE(Eventually([&] { return clock_->Waiting() == 1; }, 20s));
  const int waits = counting->Waits();
  for (int i = 0; i < 100; i++) clock_->Advance(100ms);  // 20 push ticks, 2 store ticks
  ASSERT_TRUE(Eventually([&] { return clock_->Waiting() == 1; }, 20s));
  EXPECT_EQ(counting->Waits(), waits);
  // A line wakes it, and goes its usual way.
  Offer(1, "hello");
  Tick(500ms);
  ASSERT_TRUE(Eventually([&] { return Pushes().size() == 1; }, 20s));
  Tick(5000ms);
  ASSERT_TRUE(Eventually([&] { return Stored() == 1; }, 20s));
}

// A database trigger refuses rows of one table until the test drops it.
class FailingWritesTest : public LogReceiverTest {
 protected:
  void Refuse(const std::string& table) {
    ASSERT_FALSE(Raw()->Exec("CREATE TRIGGER refuse BEFORE INSERT ON " + table +
                             " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"));
  }
  void Allow() { ASSERT_FALSE(Raw()->Exec("DROP TRIGGER refuse")); }
  // Retries far enough apart that the test can mend the fault in between.
  Timings Retrying(int attempts = 5, std::chrono::milliseconds pause = 300ms) {
    Timings t{60s, 60s, 1000, 2};
    t.store_attempts = attempts;
    t.retry_pause = pause;
    return t;
  }
  size_t Logged(base::log::Level level, std::string_view message) {
    size_t n = 0;
    for (const auto& r : capture_->Records()) {
      n += r.level == static_cast<int>(level) && r.message == message;
    }
    return n;
  }
  size_t Warnings(std::string_view message) { return Logged(base::log::Level::Warn, message); }
  // The "dropped" attribute of the first ERROR line of `message`, "" when none.
  std::string Dropped(std::string_view message) {
    for (const auto& r : capture_->Records()) {
      if (r.level == static_cast<int>(base::log::Level::Error) && r.message == message)
        return database::testing::AttrText(r, "dropped");
    }
    return "";
  }
};

TEST_F(FailingWritesTest, AFailedBatchIsRetriedAndKept) {
  Start(Retrying());
  Refuse("logs");
  Offer(7, "one");
  Offer(7, "two");  // the second fills the batch: written at once
  Tick(20ms);
  ASSERT_TRUE(Eventually([&] { return Warnings("Error adding logs to DB") >= 1; }, 20s));
  Allow();
  // The pause was measured from before the warning: this move ends it.
  clock_->Advance(300ms);
  ASSERT_TRUE(Eventually([&] { return Stored() == 2; }, 20s));
  EXPECT_EQ(Warnings("Error adding logs to DB"), 1u);
  EXPECT_EQ(Dropped("Error adding logs to DB"), "");
}

TEST_F(FailingWritesTest, ABatchThatKeepsFailingIsGivenUpWithAnError) {
  Start(Retrying(3, 20ms));
  Refuse("logs");
  Offer(7, "one");
  Offer(7, "two");
  Tick(20ms);
  ASSERT_TRUE(Eventually([&] { return Warnings("Error adding logs to DB") == 1; }, 20s));
  // No retry before its pause has passed.
  EXPECT_EQ(Dropped("Error adding logs to DB"), "");
  clock_->Advance(20ms);
  ASSERT_TRUE(Eventually([&] { return Warnings("Error adding logs to DB") == 2; }, 20s));
  clock_->Advance(40ms);  // the pause doubles
  ASSERT_TRUE(Eventually([&] { return Dropped("Error adding logs to DB") == "2"; }, 20s));
  EXPECT_EQ(Warnings("Error adding logs to DB"), 2u);  // attempts 1 and 2; the 3rd is the error
  // The receiver goes on with the next batch.
  Allow();
  Offer(7, "three");
  Offer(7, "four");
  Tick(20ms);
  ASSERT_TRUE(Eventually([&] { return Stored() == 2; }, 20s));
}

TEST_F(FailingWritesTest, ARunsEndIsStoredWholeOrNotAtAll) {
  Timings t = Retrying();
  t.store_at = 5000;
  Start(t);
  Refuse("reports");
  Offer(8, "Process started: x", 1);
  Tick(20ms);
  ASSERT_TRUE(Eventually([&] { return Count("stream_events") == 1; }, 20s));
  Offer(8, "last words");
  Offer(8, "Process #1 exited with error: exit status 1", 2);
  Tick(20ms);
  ASSERT_TRUE(Eventually([&] { return Warnings("Error adding logs to DB") >= 1; }, 20s));
  // While the report cannot be stored, neither can the end or its lines.
  EXPECT_EQ(Count("stream_events"), 1);
  EXPECT_EQ(Stored(), 0);
  Allow();
  clock_->Advance(300ms);
  ASSERT_TRUE(Eventually([&] { return Count("reports") == 3; }, 20s));
  EXPECT_EQ(Count("stream_events"), 2);
  EXPECT_EQ(Stored(), 3);
  auto [last, err] = db_->GetLastStreamEvent(8);
  ASSERT_FALSE(err);
  auto [report, rerr] = process_reports::GetReport(*db_, *table_, last.ID);
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(report.Lines.size(), 3u);
}

// Another connection holds the database's write lock, as a second process
// with "BEGIN EXCLUSIVE" would: the writer's thread waits on it.
class LockedDatabaseTest : public LogReceiverTest {
 protected:
  void Lock() {
    holder_ = Raw();
    ASSERT_FALSE(holder_->Exec("BEGIN EXCLUSIVE"));
  }
  void Unlock() { ASSERT_FALSE(holder_->Exec("ROLLBACK")); }
  // A test that failed while the lock was held still lets the writer end.
  void TearDown() override {
    holder_.reset();
    LogReceiverTest::TearDown();
  }
  std::unique_ptr<Connection> holder_;
};

TEST_F(LockedDatabaseTest, PushesKeepTheirTicksWhileAWriteWaits) {
  Start({});
  Lock();
  Offer(1, "line 0");
  Tick(5000ms);  // pushed, and handed to the writer, which waits on the lock
  ASSERT_TRUE(Eventually([&] { return Pushes().size() == 1; }, 20s));
  for (size_t i = 1; i <= 4; i++) {
    Offer(1, "line " + std::to_string(i));
    Tick(500ms);
    ASSERT_TRUE(Eventually([&] { return Pushes().size() == i + 1; }, 20s)) << i;
  }
  Tick(4500ms);  // the next store tick: more for the writer while it waits
  EXPECT_EQ(Stored(), 0);
  Unlock();
  ASSERT_TRUE(Eventually([&] { return Stored() == 5; }, 30s));
  EXPECT_EQ(Pushes(), (std::vector<size_t>{1, 1, 1, 1, 1}));
}

TEST_F(LockedDatabaseTest, AFullBacklogLeavesTheLinesInTheChannel) {
  Timings t;
  t.store_at = 1;       // every line is a write of its own
  t.backlog_bytes = 1;  // and one write waiting is the whole backlog
  Start(t);
  Lock();
  Offer(2, "first");
  Tick(20ms);  // taken, and handed to the writer, which waits on the lock
  ASSERT_TRUE(Eventually([&] { return channel_->Size() == 0; }, 20s));
  Offer(2, "second");
  Tick(480ms);
  // The push at the tick holds the first line alone: the second was left.
  ASSERT_TRUE(Eventually([&] { return Pushes().size() == 1; }, 20s));
  EXPECT_EQ(Pushes()[0], 1u);
  EXPECT_EQ(channel_->Size(), 1u);
  Unlock();
  // Once the first is stored there is room again and nothing was lost.
  // The receiver takes the line at its next batch wake-up once the writer
  // has made room; time moves in those steps until it has.
  ASSERT_TRUE(Eventually(
      [&] {
        if (clock_->Waiting() >= 1) clock_->Advance(20ms);
        return Stored() == 2;
      },
      30s));
  EXPECT_EQ(channel_->Size(), 0u);
}

TEST(LogFilterJson, Decodes) {
  LogFilter f;
  ASSERT_FALSE(LogFilter::FromJson(
      base::ParseJson(R"({"Filter":"err","from":"2026-01-01T00:00:00Z","to":null})").value, f));
  EXPECT_EQ(f.filter, "err");
  ASSERT_TRUE(f.from);
  EXPECT_FALSE(f.to);
  EXPECT_TRUE(LogFilter::FromJson(base::ParseJson(R"({"from":"yesterday"})").value, f));
}

}  // namespace
}  // namespace models::logs
