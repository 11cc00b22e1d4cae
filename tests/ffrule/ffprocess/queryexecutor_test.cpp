#include "ffrule/ffprocess/queryexecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ffrule/testutil/driven.h"
#include "ffrule/testutil/engine_env.h"
#include "testutil/blocked_thread.h"

namespace ffrule::ffprocess {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

class QueryExecutorTest : public testutil::EngineTest {
 protected:
  static boost::asio::io_context& Loop() { return testutil::TestRuntime().Loop(0); }
  static std::shared_ptr<QueryExecutor> New(std::chrono::nanoseconds deadline = 60s,
                                            std::shared_ptr<base::Clock> clock = nullptr) {
    if (!clock) clock = base::Clock::System();
    return QueryExecutor::NewQueryExecutor(Loop(), deadline, std::move(clock));
  }
  // Starts a thread that adds `action` to `qe` and sets `added` once that
  // returned; returns when the thread sleeps in the call, or fails the test
  // when it never does.
  static std::thread BlockedAdder(const std::shared_ptr<QueryExecutor>& qe, Action action,
                                  std::atomic<bool>& added) {
    return testutil::BlockedThread([qe, action] { qe->AddAction(action); }, added);
  }
  // Moves the queue's clock past its every delay and deadline and lets the
  // loop run what that set off.
  static void AdvanceAndSettle(testutil::DrivenClock& clock) {
    clock.Advance(1h);
    ffrule::runtime::Runtime::PostAndWait(Loop(), [] {});
  }
};

TEST_F(QueryExecutorTest, RunsActionsInOrderOneAtATime) {
  auto qe = New();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0}, overlap{0};
  for (int i = 0; i < 20; i++) {
    qe->AddAction({SyncAction([&, i](const ActionContext&) {
                     if (running++ != 0) overlap++;
                     std::this_thread::sleep_for(1ms);
                     {
                       std::lock_guard lock(mu);
                       order.push_back(i);
                     }
                     running--;
                     return base::Error{};
                   }),
                   "n"});
  }
  qe->Stop();
  std::vector<int> want(20);
  for (int i = 0; i < 20; i++) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(overlap.load(), 0);
}

TEST_F(QueryExecutorTest, AddingToAFullQueueWaitsForRoom) {
  auto clock = std::make_shared<testutil::DrivenClock>();
  auto qe = New(60s, clock);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first_running{false};
  qe->AddAction({[&](const ActionContext&, ActionDone done) {
                   first_running = true;
                   std::thread([released, done] {
                     released.wait();
                     done({});
                   }).detach();
                 },
                 "block"});
  ASSERT_TRUE(Eventually([&] { return first_running.load(); }, 20s));
  auto nop = SyncAction([](const ActionContext&) { return base::Error{}; });
  for (size_t i = 0; i < QueryExecutor::kCapacity; i++) qe->AddAction({nop, "fill"});
  EXPECT_EQ(qe->Waiting(), QueryExecutor::kCapacity);
  // The adder sleeps in the call; no time passing makes room.
  std::atomic<bool> added{false};
  std::thread adder = BlockedAdder(qe, {nop, "late"}, added);
  AdvanceAndSettle(*clock);
  EXPECT_FALSE(added.load());
  EXPECT_EQ(qe->Waiting(), QueryExecutor::kCapacity);
  EXPECT_EQ(clock->ArmedCount(), 0u);
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return added.load(); }, 20s));
  adder.join();
  qe->Stop();
}

TEST_F(QueryExecutorTest, AddingOnALoopThreadNeverWaits) {
  auto clock = std::make_shared<testutil::DrivenClock>();
  auto qe = New(60s, clock);
  std::promise<void> release;
  auto released = release.get_future().share();
  qe->AddAction({[released](const ActionContext&, ActionDone done) {
                   std::thread([released, done, &loop = Loop()] {
                     released.wait();
                     boost::asio::post(loop, [done] { done({}); });
                   }).detach();
                 },
                 "block"});
  // The loop itself adds far more than the queue holds: nothing waits, and
  // every action runs later, in order.
  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> added{false};
  boost::asio::post(Loop(), [&] {
    for (int i = 0; i < 600; i++) {
      qe->AddAction({SyncAction([&, i](const ActionContext&) {
                       std::lock_guard lock(mu);
                       order.push_back(i);
                       return base::Error{};
                     }),
                     "many"});
    }
    added = true;
  });
  ASSERT_TRUE(Eventually([&] { return added.load(); }, 20s));
  EXPECT_EQ(qe->Waiting(), 600u);
  // A caller outside the loops waits behind them.
  std::atomic<bool> late{false};
  std::thread adder = BlockedAdder(
      qe, {SyncAction([&](const ActionContext&) { return base::Error{}; }), "late"}, late);
  AdvanceAndSettle(*clock);
  EXPECT_FALSE(late.load());
  EXPECT_EQ(qe->Waiting(), 600u);
  EXPECT_EQ(clock->ArmedCount(), 0u);
  release.set_value();
  adder.join();
  qe->Stop();
  std::vector<int> want(600);
  for (int i = 0; i < 600; i++) want[i] = i;
  EXPECT_EQ(order, want);
}

TEST_F(QueryExecutorTest, DelayCountsFromTakingAndDeadlineFollowsIt) {
  auto qe = New();
  auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ran_at, second_at, deadline;
  qe->AddAction({SyncAction([&](const ActionContext& ctx) {
                   ran_at = std::chrono::steady_clock::now();
                   deadline = ctx.Deadline;
                   return base::Error{};
                 }),
                 "delayed", 300ms});
  qe->AddAction({SyncAction([&](const ActionContext&) {
                   second_at = std::chrono::steady_clock::now();
                   return base::Error{};
                 }),
                 "after"});
  qe->Stop();
  EXPECT_GE(ran_at - t0, 300ms);
  EXPECT_GE(second_at, ran_at);
  // Taken at t0, so the deadline is t0 + 300 ms + 60 s.
  EXPECT_GE(deadline - t0, 60s + 300ms);
  EXPECT_LE(deadline - t0, 60s + 400ms);
}

TEST_F(QueryExecutorTest, FailuresAndTimeoutsAreLogged) {
  // On a driven clock only the action the test makes late is late, however
  // slowly the machine runs the others.
  auto clock = std::make_shared<testutil::DrivenClock>();
  auto qe = New(200ms, clock);
  qe->AddAction(
      {SyncAction([](const ActionContext&) { return base::Error::New("broken"); }), "fails"});
  std::mutex mu;
  ActionDone slow_done;
  qe->AddAction({[&](const ActionContext&, ActionDone done) {
                   std::lock_guard lock(mu);
                   slow_done = std::move(done);
                 },
                 "slow"});
  // A negative delay shortens the deadline.
  qe->AddAction({SyncAction([](const ActionContext& ctx) {
                   EXPECT_TRUE(ctx.Expired());
                   return base::Error{};
                 }),
                 "negative", -1s});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return static_cast<bool>(slow_done);
  }));
  // The slow one ends 300 ms after it was taken, past its 200 ms.
  clock->Advance(300ms);
  runtime::Runtime::PostAndWait(Loop(), [&] {
    std::lock_guard lock(mu);
    slow_done(base::Error::New("late and broken"));
  });
  qe->Stop();
  EXPECT_TRUE(log_->Has("failed to execute action", "error", "broken"));
  EXPECT_TRUE(log_->Has("action execution timed out", "action", "slow"));
  EXPECT_FALSE(log_->Has("failed to execute action", "error", "late and broken"));
  EXPECT_TRUE(log_->Has("action execution timed out", "action", "negative"));
}

TEST_F(QueryExecutorTest, QueueSizeInTheDebugLine) {
  auto qe = New();
  std::promise<void> release;
  auto released = release.get_future().share();
  qe->AddAction({[released](const ActionContext&, ActionDone done) {
                   std::thread([released, done] {
                     released.wait();
                     done({});
                   }).detach();
                 },
                 "block"});
  ASSERT_TRUE(Eventually([&] { return qe->Waiting() == 0; }, 20s));
  auto nop = SyncAction([](const ActionContext&) { return base::Error{}; });
  for (int i = 0; i < 128; i++) qe->AddAction({nop, "fill"});
  release.set_value();
  qe->Stop();
  EXPECT_TRUE(log_->Has("Add action to query", "queue size", "1/255 (0%)"));
  EXPECT_TRUE(log_->Has("Add action to query", "queue size", "128/255 (50%)"));
}

// A request takes its places before it reaches the loop: they count as
// waiting until its actions fill them there, and those it leaves unused go
// back, so that the queue empties. A closed queue gives none, and drops
// what would have gone into them.
TEST_F(QueryExecutorTest, PlacesTakenForARequestHoldRoomUntilUsedOrDropped) {
  auto qe = New();
  std::atomic<int> ran{0};
  auto count = SyncAction([&](const ActionContext&) {
    ran++;
    return base::Error{};
  });
  auto places = std::make_shared<QueryExecutor::Places>(qe->Admit(3));
  EXPECT_EQ(qe->Waiting(), 3u);
  ASSERT_TRUE(runtime::Runtime::PostAndWait(Loop(), [&, places] {
    places->Add({count, "used"});
    *places = {};  // the two left go back
  }));
  qe->WaitQueueEmpty();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(qe->Waiting(), 0u);
  // Dropped off the loop, unused: the queue is empty again at once.
  qe->Admit(2);
  EXPECT_EQ(qe->Waiting(), 0u);
  qe->Close();
  auto none = std::make_shared<QueryExecutor::Places>(qe->Admit(2));
  EXPECT_EQ(qe->Waiting(), 0u);
  ASSERT_TRUE(runtime::Runtime::PostAndWait(Loop(), [&, none] { none->Add({count, "late"}); }));
  qe->WaitQueueEmpty();
  EXPECT_EQ(ran, 1);
}

// On a driven clock: an action waits out exactly its delay, counted from
// the moment the queue takes it (here, when the action before it ends), and
// is late exactly at that delay plus the deadline.
TEST_F(QueryExecutorTest, OnADrivenClockTheDelayAndTheDeadlineAreExact) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds finishes_after;  // from the start of the delayed action
    bool late;
  };
  const Case cases[] = {
      {"in time", 60s - 1ms, false},
      {"at the deadline", 60s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<testutil::DrivenClock>();
    auto qe = QueryExecutor::NewQueryExecutor(Loop(), 60s, clock);
    std::mutex mu;
    ActionDone first_done, second_done;
    std::optional<base::Clock::TimePoint> ran_at, deadline;
    qe->AddAction({[&](const ActionContext&, ActionDone done) {
                     std::lock_guard lock(mu);
                     first_done = std::move(done);
                   },
                   "first"});
    qe->AddAction({[&](const ActionContext& ctx, ActionDone done) {
                     std::lock_guard lock(mu);
                     ran_at = clock->Now();
                     deadline = ctx.Deadline;
                     second_done = std::move(done);
                   },
                   c.name, 10s});
    auto holds = [&](auto& v) {
      std::lock_guard lock(mu);
      return static_cast<bool>(v);
    };
    ASSERT_TRUE(Eventually([&] { return holds(first_done); }));
    clock->Advance(30s);  // the first runs on; the second is not taken yet
    auto taken = clock->Now();
    runtime::Runtime::PostAndWait(Loop(), [&] { first_done({}); });
    ASSERT_TRUE(Eventually([&] { return clock->ArmedCount() == 1; }));  // its delay
    clock->Advance(10s - 1ms);
    EXPECT_FALSE(holds(ran_at));
    clock->Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return holds(second_done); }));
    EXPECT_EQ(*ran_at, taken + 10s);
    EXPECT_EQ(*deadline, taken + 10s + 60s);
    clock->Advance(c.finishes_after);
    runtime::Runtime::PostAndWait(Loop(), [&] { second_done({}); });
    qe->Stop();
    EXPECT_EQ(log_->Has("action execution timed out", "action", c.name), c.late);
  }
}

// Closing the queue cuts a pending delay short: the action runs at once,
// and those behind it follow.
TEST_F(QueryExecutorTest, CloseRunsADelayedActionAtOnce) {
  auto clock = std::make_shared<testutil::DrivenClock>();
  auto qe = QueryExecutor::NewQueryExecutor(Loop(), 60s, clock);
  std::atomic<int> ran{0};
  auto count = SyncAction([&](const ActionContext&) {
    ran++;
    return base::Error{};
  });
  qe->AddAction({count, "delayed", std::chrono::hours(1)});
  qe->AddAction({count, "after"});
  ASSERT_TRUE(Eventually([&] { return clock->ArmedCount() == 1; }));
  qe->Close();
  EXPECT_TRUE(Eventually([&] { return ran == 2; }));
  EXPECT_EQ(clock->ArmedCount(), 0u);
  qe->AddAction({count, "dropped"});
  qe->WaitQueueEmpty();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace ffrule::ffprocess
