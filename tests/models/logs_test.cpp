#include "models/logs/logs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../database/db_fixture.h"
#include "ffrule/ffprocess/engine.h"
#include "ffrule/runtime/runtime.h"
#include "models/process_reports/process_reports.h"
#include "socket_mgmt/socket_mgmt.h"
#include "testutil/service_env.h"

namespace models::logs {
namespace {

using database::testing::DbTest;
using database::testing::Line;
using namespace std::chrono_literals;

template <typename F>
bool Eventually(F cond, std::chrono::seconds bound = 20s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The receiver over a real database, a process table on its own loops and
// a real push queue, whose messages the test reads back.
class LogReceiverTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    rt_ = std::make_unique<ffrule::runtime::Runtime>(testutil::TestLoops());
    table_ = std::make_unique<ffrule::storage::ProcessTable>(
        ffrule::ffprocess::Engine::Make(*rt_, channel_));
  }
  void Start(Timings t) {
    receiver_ = std::make_unique<LogReceiver>(channel_, *db_, push_, *table_, t);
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
    while (auto m = push_.TryPop()) {
      auto [v, err] = base::ParseJson(*m);
      EXPECT_FALSE(err) << *m;
      EXPECT_TRUE(v.at("dp").is_null()) << *m;
      pushes_.push_back(v.at("log").as_array().size());
    }
    return pushes_;
  }
  int64_t Stored() { return Count("logs"); }

  std::shared_ptr<ffrule::fflog::LogRecordChannel> channel_ =
      std::make_shared<ffrule::fflog::LogRecordChannel>();
  socket_mgmt::PushQueue push_;
  std::unique_ptr<ffrule::runtime::Runtime> rt_;
  std::unique_ptr<ffrule::storage::ProcessTable> table_;
  std::unique_ptr<LogReceiver> receiver_;
  std::shared_ptr<base::Context> ctx_;
  std::vector<size_t> pushes_;
};

TEST_F(LogReceiverTest, IdleLineIsPushedAtTheTickAndStoredLater) {
  Start({100ms, 1500ms, 1000, 5000});
  auto offered = std::chrono::steady_clock::now();
  Offer(1, "hello");
  ASSERT_TRUE(Eventually([&] { return !Pushes().empty(); }));
  EXPECT_EQ(Pushes()[0], 1u);
  EXPECT_EQ(Stored(), 0);  // the store tick has not come yet
  ASSERT_TRUE(Eventually([&] { return Stored() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - offered, 1s);
}

TEST_F(LogReceiverTest, FullBatchesFlushAtOnce) {
  Start({60s, 60s, 1000, 1500});
  for (int i = 0; i < 1000; i++) Offer(2, "line " + std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return !Pushes().empty(); }));
  EXPECT_EQ(Pushes()[0], 1000u);
  EXPECT_EQ(Stored(), 0);
  for (int i = 0; i < 500; i++) Offer(2, "more");
  ASSERT_TRUE(Eventually([&] { return Stored() == 1500; }));
}

TEST_F(LogReceiverTest, EventsReportsAndIdCounter) {
  Start({60s, 60s, 1000, 5000});
  Offer(3, "Process started: ffmpeg -i x", 1);
  ASSERT_TRUE(Eventually([&] { return Count("stream_events") == 1; }));
  EXPECT_EQ(Stored(), 0);  // a start writes no batch and makes no report
  EXPECT_EQ(Count("reports"), 0);
  Offer(3, "frame=1");
  Offer(3, "Process #3 exited with error: exit status 1", 2);
  ASSERT_TRUE(Eventually([&] { return Count("reports") == 3; }));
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

TEST_F(LogReceiverTest, CancelledReceiverDropsWhatIsBatched) {
  Start({60s, 60s, 1000, 5000});
  Offer(4, "pending");
  ctx_->Cancel();
  receiver_->Join();
  EXPECT_EQ(Stored(), 0);
  EXPECT_TRUE(Pushes().empty());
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
