#include "base/loop_check.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

namespace base {
namespace {

// A loop run by a thread of its own, as the service's are.
struct RunningLoop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~RunningLoop() {
    work.reset();
    thread.join();
  }
};

TEST(LoopCheckTest, AnEntryRunsOnItsLoopAndNowhereElse) {
  RunningLoop a, b;
  std::promise<std::pair<bool, bool>> seen;
  boost::asio::post(a.io, [&] {
    CheckOnLoop(a.io, "Entry");  // its own loop: goes on
    seen.set_value({OnLoop(a.io), OnLoop(b.io)});
  });
  auto [on_own, on_other] = seen.get_future().get();
  EXPECT_TRUE(on_own);
  EXPECT_FALSE(on_other);
  // The test's thread runs neither.
  EXPECT_FALSE(OnLoop(a.io));
}

TEST(LoopCheckDeathTest, AnEntryCalledOffItsLoopStopsTheProgramWithItsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  boost::asio::io_context idle;  // run by no thread
  EXPECT_DEATH(CheckOnLoop(idle, "Entry"), "Entry: loop only, called from another thread");
  RunningLoop other;
  EXPECT_DEATH(CheckOnLoop(other.io, "Other"), "Other: loop only");
#ifndef NDEBUG
  // The macro names the function it stands in.
  auto entry = [&] { FFV_LOOP_ONLY(idle); };
  EXPECT_DEATH(entry(), "operator\\(\\): loop only");
#endif
}

}  // namespace
}  // namespace base
