/*
 * Drives one Context through registration, removal, a timed wait and a double cancel, counting
 * callback runs in an atomic.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

TEST(Context, CancelWakesWaitersAndRunsCallbacksOnce) {
  auto ctx = Context::Make();
  std::atomic<int> calls = 0;
  ctx->OnCancel([&] { calls++; });
  // Adding 100 makes a failed removal show in the total: 101 instead of 1.
  uint64_t removed = ctx->OnCancel([&] { calls += 100; });
  ctx->Remove(removed);
  EXPECT_FALSE(ctx->WaitFor(std::chrono::milliseconds(1)));
  std::thread waiter([&] { EXPECT_TRUE(ctx->WaitFor(std::chrono::minutes(1))); });
  ctx->Cancel();
  ctx->Cancel();
  waiter.join();
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(calls, 1);
  ctx->OnCancel([&] { calls++; });  // already done: runs at once
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace base
