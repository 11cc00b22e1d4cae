#include "models/logs/logs.h"

#include <gtest/gtest.h>

#include <thread>

#include "../database/db_fixture.h"
#include "models/process_reports/process_reports.h"

namespace models::logs {
namespace {

using database::testing::DbTest;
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

class LogReceiverTest : public DbTest {
 protected:
  void Start(Timings t) {
    SetTimings(t);
    SetPush([this](std::vector<LogRecord> batch) {
      std::lock_guard lock(mu_);
      pushes_.push_back(std::move(batch));
    });
    ctx_ = base::Context::Make();
    ASSERT_FALSE(InitLogs(ctx_));
  }
  void TearDown() override {
    if (ctx_) ctx_->Cancel();
    JoinReceiver();
    ffrule::fflog::SetLogRessiver(nullptr);
    SetPush(nullptr);
    SetTimings({});
    DbTest::TearDown();
  }
  void Offer(int64_t source, std::string message, int event = 0) {
    ffrule::fflog::AddLog({0, source, std::move(message), event, base::Time::Now()});
  }
  std::vector<std::vector<LogRecord>> Pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }
  int64_t Stored() { return Count("logs"); }

  std::shared_ptr<base::Context> ctx_;
  std::mutex mu_;
  std::vector<std::vector<LogRecord>> pushes_;
};

TEST_F(LogReceiverTest, IdleLineIsPushedAtTheTickAndStoredLater) {
  Start({100ms, 1500ms, 1000, 5000});
  auto offered = std::chrono::steady_clock::now();
  Offer(1, "hello");
  ASSERT_TRUE(Eventually([&] { return !Pushes().empty(); }));
  EXPECT_EQ(Pushes()[0].size(), 1u);
  EXPECT_EQ(Stored(), 0);  // the store tick has not come yet
  ASSERT_TRUE(Eventually([&] { return Stored() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - offered, 1s);
}

TEST_F(LogReceiverTest, FullBatchesFlushAtOnce) {
  Start({60s, 60s, 1000, 1500});
  for (int i = 0; i < 1000; i++) Offer(2, "line " + std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return !Pushes().empty(); }));
  EXPECT_EQ(Pushes()[0].size(), 1000u);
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
  auto [last, err] = database::GetLastStreamEvent(3);
  ASSERT_FALSE(err);
  EXPECT_EQ(last.Event, 2);
  auto [report, rerr] = process_reports::GetReport(last.ID);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(report.Lines.back().Message, "Process #3 exited with error: exit status 1");
}

TEST_F(LogReceiverTest, CancelledReceiverDropsWhatIsBatched) {
  Start({60s, 60s, 1000, 5000});
  Offer(4, "pending");
  ctx_->Cancel();
  JoinReceiver();
  EXPECT_EQ(Stored(), 0);
  EXPECT_TRUE(Pushes().empty());
}

TEST(LogFilterJson, Decodes) {
  LogFilter f;
  ASSERT_FALSE(LogFilter::FromJson(base::ParseJson(R"({"Filter":"err","from":"2026-01-01T00:00:00Z","to":null})").value, f));
  EXPECT_EQ(f.filter, "err");
  ASSERT_TRUE(f.from);
  EXPECT_FALSE(f.to);
  EXPECT_TRUE(LogFilter::FromJson(base::ParseJson(R"({"from":"yesterday"})").value, f));
}

}  // namespace
}  // namespace models::logs
