#include "ffrule/runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace ffrule::runtime {
namespace {

// The engine tests share one started runtime; it is stopped once all ran,
// before static destruction.
class StopRuntimeAtExit : public ::testing::Environment {
 public:
  void TearDown() override { Runtime::Stop(); }
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new StopRuntimeAtExit);

TEST(RuntimeTest, RunsPostedWorkOnItsThreads) {
  Runtime::Start(2);
  Runtime::Start(2);  // a second start changes nothing
  ASSERT_TRUE(Runtime::Started());
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; i++) boost::asio::post(Runtime::Io(), [&] { ran++; });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ran < 10 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace ffrule::runtime
