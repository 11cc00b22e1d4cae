// This instance's up/down log against a real SQLite file: the heartbeat that
// writes it, the uptime share computed from it with the children's trees
// nested, and the pages of it.
#include "models/system/system.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "../database/db_fixture.h"
#include "base/context.h"
#include "base/json.h"
#include "models/system/uptime.h"
#include "testutil/eventually.h"

namespace models::system {
namespace {

using namespace std::chrono_literals;
using database::testing::AttrText;
using database::testing::DbTest;
using database::testing::T;
using testutil::Eventually;

base::Time At(const base::Time& base, int seconds) {
  return base::Time::Utc(base.Utc() + std::chrono::seconds(seconds));
}

TEST(UptimeTextTest, SharesOfTheRuns) {
  const base::Time zero = T("2026-01-01 00:00:00+00:00");
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> runs;  // uptime, downtime in seconds from zero; -1: never set
    int now;
    std::string want;
  } cases[] = {
      {"no rows", {}, 10, "100%"},
      {"one run alive 3 s ago", {{0, 97}}, 100, "97.00%"},
      {"two runs with a gap", {{120, 180}, {0, 60}}, 180, "66.67%"},
      {"a downtime never written counts until now", {{0, 30}, {60, -1}}, 100, "70.00%"},
      {"a run that has just begun", {{50, 50}}, 50, "100.00%"},
      // The clock moved back before the first run began: no division by a
      // total of zero or less.
      {"clock moved back", {{50, 60}}, 40, "100.00%"},
  };
  for (const Case& c : cases) {
    std::vector<ServerStateLog> rows;
    for (auto [up, down] : c.runs) {
      ServerStateLog r;
      r.Uptime = At(zero, up);
      if (down >= 0) r.Downtime = At(zero, down);
      rows.push_back(r);
    }
    EXPECT_EQ(UptimeText(rows, At(zero, c.now)), c.want) << c.name;
  }
}

// Children that answer from a thread of their own, as the live registry
// does (the calls come from the test's thread); `hold` keeps their answer
// back until it is released.
class FakeChildren : public ChildServers {
 public:
  std::vector<UptimePercet> trees;
  std::shared_future<void> hold = Ready();
  ~FakeChildren() override {
    for (auto& t : threads_) t.join();
  }
  void GetNestedServersUptimes(std::function<void(std::vector<UptimePercet>)> done) override {
    threads_.emplace_back([done, t = trees, h = hold] {
      h.wait();
      done(t);
    });
  }
  void GetServerStateLog(int64_t id, int, int,
                         std::function<void(base::Result<ServerStateLogPage>)> done) override {
    if (id != 4) return done({{}, base::Error::New("server not found")});
    ServerStateLogPage page;
    page.Meta.Total = 9;
    done({page, {}});
  }
  static std::shared_future<void> Ready() {
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
  }

 private:
  std::vector<std::thread> threads_;  // joined before the pool goes away
};

// The calls' answers, waited for here (they come from other threads).
template <typename T, typename Start>
base::Result<T> Await(Start start) {
  auto got = std::make_shared<std::promise<base::Result<T>>>();
  start([got](base::Result<T> r) { got->set_value(std::move(r)); });
  auto f = got->get_future();
  if (f.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {{}, base::Error::New("no answer")};
  }
  return f.get();
}

class SystemStateTest : public DbTest {
 protected:
  void TearDown() override {
    pool_.join();
    DbTest::TearDown();
  }
  // Blocking work on a real pool, as start-up gives it.
  RunBlocking OnPool() {
    return [this](std::function<void()> work) { boost::asio::post(pool_, std::move(work)); };
  }
  base::Result<UptimePercet> Uptime(SystemState& st) {
    return Await<UptimePercet>([&](auto done) { st.GetUptime(done); });
  }
  base::Result<ServerStateLogPage> State(SystemState& st, int64_t id, int page, int per_page) {
    return Await<ServerStateLogPage>(
        [&](auto done) { st.GetServerState(id, page, per_page, done); });
  }

  boost::asio::thread_pool pool_{1};
};

TEST_F(SystemStateTest, UptimeOfThisInstanceWithOnlineChildrenNested) {
  FakeChildren children;
  SystemState st(*db_, &children, OnPool(), nullptr);

  // No history and no children: 100% and null.
  auto [empty, err] = Uptime(st);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(base::ToJson(empty), R"({"server_id":0,"uptime":"100%","nested_servers_uptime":null})");

  base::Time now = base::Time::Now();
  ASSERT_FALSE(db_->AddServerStateLog(At(now, -100)));
  ASSERT_FALSE(
      Raw()->Exec("UPDATE server_state_log SET downtime = '" + At(now, -50).DbText() + "'"));
  UptimePercet child{3, "99.50%", std::vector<UptimePercet>{{8, "10.00%", std::nullopt}}};
  children.trees = {child, {5, "100%", std::nullopt}};
  auto [tree, terr] = Uptime(st);
  ASSERT_FALSE(terr) << terr.Text();
  EXPECT_EQ(tree.ServerId, 0);
  // Half of the 100 s since the run began (a second of slack for the clock).
  ASSERT_EQ(tree.Uptime.back(), '%');
  double share = std::stod(tree.Uptime);
  EXPECT_TRUE(share > 49 && share <= 50) << tree.Uptime;
  ASSERT_TRUE(tree.NestedServersUptime);
  ASSERT_EQ(tree.NestedServersUptime->size(), 2u);
  EXPECT_EQ(base::ToJson(tree.NestedServersUptime->at(0)), base::ToJson(child));
  EXPECT_EQ(tree.NestedServersUptime->at(1).ServerId, 5);
  EXPECT_TRUE(capture_->Find("Getting uptime for server id 0 and nested servers"));
}

// The call returns before the children answer, and the answer comes once
// they have: nothing waits for them on the calling thread or the pool.
TEST_F(SystemStateTest, UptimeWaitsForTheChildrenHoldingNoThread) {
  FakeChildren children;
  std::promise<void> release;
  children.hold = release.get_future().share();
  children.trees = {{2, "50.00%", std::nullopt}};
  SystemState st(*db_, &children, OnPool(), nullptr);

  std::promise<base::Result<UptimePercet>> got;
  auto answer = got.get_future();
  st.GetUptime([&got](base::Result<UptimePercet> r) { got.set_value(std::move(r)); });
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  // The pool (one thread) is free meanwhile: this instance's log is read.
  EXPECT_FALSE(State(st, 0, 1, 20).err);
  release.set_value();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.value.NestedServersUptime);
  EXPECT_EQ(r.value.NestedServersUptime->at(0).ServerId, 2);
}

TEST_F(SystemStateTest, StateLogPagesAndFailures) {
  FakeChildren children;
  SystemState st(*db_, &children, OnPool(), nullptr);
  SystemState alone(*db_, nullptr, OnPool(), nullptr);
  for (int i = 0; i < 25; i++) {
    ASSERT_FALSE(db_->AddServerStateLog(At(base::Time::Now(), i - 100)));
  }

  // Server 0 is this instance: rows 21 to 25 counted from the newest.
  auto [own, err] = State(st, 0, 2, 20);
  ASSERT_FALSE(err);
  ASSERT_EQ(own.Data->size(), 5u);
  EXPECT_EQ(own.Meta.Total, 25);
  EXPECT_EQ(State(st, 4, 1, 20).value.Meta.Total, 9);
  EXPECT_EQ(State(st, 6, 1, 20).err.Text(), "server not found");
  EXPECT_EQ(State(alone, 4, 1, 20).err.Text(), "server not found");
  EXPECT_EQ(alone.Metrics().err.Text(), "host metrics are not available");

  // The own log unreadable: the uptime fails with its text.
  ASSERT_FALSE(Raw()->Exec("DROP TABLE server_state_log"));
  auto [tree, uerr] = Uptime(alone);
  ASSERT_TRUE(uerr);
  EXPECT_EQ(uerr.Text().rfind("error getting server state: ", 0), 0u) << uerr.Text();
}

// The heartbeat on a real loop and pool, with a short period.
class HeartbeatTest : public DbTest {
 protected:
  void Start() {
    ctx_ = base::Context::Make();
    loop_ = std::thread([this] { io_.run(); });
    SetAlliveWhileRunning(*db_, io_, pool_, ctx_, 20ms);
  }
  void TearDown() override {
    ctx_->Cancel();
    work_.reset();
    io_.stop();
    loop_.join();
    pool_.join();
    DbTest::TearDown();
  }
  std::string Text(const std::string& sql) { return Raw()->QueryText(sql).value; }
  int Warnings() { return ErrorCount("SetAllive timed out, will retry on next tick"); }
  int ErrorCount(std::string_view message) {
    int n = 0;
    for (const auto& r : capture_->Records()) n += r.message == message;
    return n;
  }

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  boost::asio::thread_pool pool_{1};
  std::thread loop_;
  std::shared_ptr<base::Context> ctx_;
};

TEST_F(HeartbeatTest, StartRowIsRetriedAndThePreviousRunIsNeverMoved) {
  const std::string previous_down = "2026-01-01 00:00:10+00:00";
  ASSERT_FALSE(db_->AddServerStateLog(T("2026-01-01 00:00:00+00:00")));
  ASSERT_FALSE(Raw()->Exec("UPDATE server_state_log SET downtime = '" + previous_down + "'"));
  // Inserts fail for a while; updates would still work.
  ASSERT_FALSE(
      Raw()->Exec("CREATE TRIGGER refuse BEFORE INSERT ON server_state_log BEGIN SELECT "
                  "RAISE(ABORT, 'refused'); END"));
  Start();
  ASSERT_TRUE(Eventually([&] { return ErrorCount("Error adding server state log") >= 3; }));
  EXPECT_EQ(Text("SELECT downtime FROM server_state_log WHERE id = 1"), previous_down);
  EXPECT_EQ(ErrorCount("Error setting allive"), 0);

  ASSERT_FALSE(Raw()->Exec("DROP TRIGGER refuse"));
  ASSERT_TRUE(Eventually([&] { return Count("server_state_log") == 2; }));
  // From then on the heartbeat moves this run's row only.
  std::string first = Text("SELECT downtime FROM server_state_log WHERE id = 2");
  ASSERT_TRUE(Eventually(
      [&] { return Text("SELECT downtime FROM server_state_log WHERE id = 2") != first; }));
  EXPECT_EQ(Text("SELECT downtime FROM server_state_log WHERE id = 1"), previous_down);
  EXPECT_EQ(Count("server_state_log"), 2);
}

TEST_F(HeartbeatTest, AHeartbeatWaitingOnALockedDatabaseIsNeverJoinedByAnother) {
  Start();
  ASSERT_TRUE(Eventually([&] { return Count("server_state_log") == 1; }));
  // Another connection holds the write lock, as a second process would:
  // every statement waits its busy timeout, four seconds beyond the
  // heartbeat's period of 20 ms.
  auto holder = Raw();
  ASSERT_FALSE(holder->Exec("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(Eventually([&] { return Warnings() >= 3; }, 20s));
  // The ticks meanwhile were skipped, not queued: other work on the pool's
  // one thread runs once the waiting heartbeat gives up.
  std::promise<void> ran;
  boost::asio::post(pool_, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_FALSE(holder->Exec("ROLLBACK"));
  std::string before = Text("SELECT downtime FROM server_state_log WHERE id = 1");
  ASSERT_TRUE(Eventually(
      [&] { return Text("SELECT downtime FROM server_state_log WHERE id = 1") != before; }));
}

}  // namespace
}  // namespace models::system
