// The state push: every period a SocketData whose socket_state is this
// host's metrics with status Online (what a parent takes as "Online").
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "ffrule/runtime/runtime.h"
#include "models/system/system.h"
#include "socket_mgmt/socket_mgmt.h"
#include "testutil/loops.h"
#include "testutil/push_recorder.h"
#include "testutil/service_env.h"

namespace models::system {
namespace {

using namespace std::chrono_literals;

TEST(SendStateTest, PushesTheHostMetricsEveryPeriodUntilTheContextEnds) {
  ffrule::runtime::Runtime rt(testutil::TestLoops());
  socket_mgmt::PushQueue push;
  auto pushed = testutil::PushRecorder::Join(push);
  auto ctx = base::Context::Make();
  SendState(push, rt.ServeLoop(0), rt.Blocking(), ctx, 300ms);

  std::vector<std::string> got;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    if (auto m = pushed->TryPop()) {
      got.push_back(*m);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ctx->Cancel();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& text : got) {
    auto v = boost::json::parse(text).as_object();
    EXPECT_TRUE(v.at("dp").is_null()) << text;
    EXPECT_TRUE(v.at("log").is_null()) << text;
    EXPECT_TRUE(v.at("servers_status").is_null()) << text;
    const auto& state = v.at("socket_state").as_object();
    EXPECT_EQ(state.at("status_code").as_int64(), 1) << text;
    const auto& m = state.at("system_metrics").as_object();
    EXPECT_EQ(m.size(), 11u) << text;
    EXPECT_GT(m.at("memory_total").as_int64(), 0) << text;
    EXPECT_GT(m.at("cpu_core_count").as_int64(), 0) << text;
  }
  testutil::StopLoops(rt);
}

// With nobody to push to the ticks sample nothing; one who joins later gets
// the state from the next tick on.
TEST(SendStateTest, ASubscriberThatJoinsLateGetsTheState) {
  ffrule::runtime::Runtime rt(testutil::TestLoops());
  socket_mgmt::PushQueue push;
  auto ctx = base::Context::Make();
  SendState(push, rt.ServeLoop(0), rt.Blocking(), ctx, 100ms);
  std::this_thread::sleep_for(500ms);  // ticks with no one to push to
  auto pushed = testutil::PushRecorder::Join(push);
  socket_mgmt::Message got;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    got = pushed->TryPop();
    if (!got) std::this_thread::sleep_for(20ms);
  }
  ctx->Cancel();
  ASSERT_TRUE(got);
  auto v = boost::json::parse(*got).as_object();
  EXPECT_EQ(v.at("socket_state").at("status_code").as_int64(), 1) << *got;
  testutil::StopLoops(rt);
}

}  // namespace
}  // namespace models::system
