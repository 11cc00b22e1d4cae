#include "ffrule/runtime/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ffrule::runtime {
namespace {

using namespace std::chrono_literals;

// The thread a handler posted to `io` runs on.
std::thread::id ThreadOf(boost::asio::io_context& io) {
  std::promise<std::thread::id> p;
  boost::asio::post(io, [&] { p.set_value(std::this_thread::get_id()); });
  return p.get_future().get();
}

TEST(RuntimeTest, EachLoopIsOneThreadOfItsOwn) {
  Runtime rt(3, 2);
  ASSERT_EQ(rt.LoopCount(), 3u);
  ASSERT_EQ(rt.ServeLoopCount(), 2u);
  std::set<std::thread::id> threads;
  auto one_thread = [&](boost::asio::io_context& io) {
    auto t = ThreadOf(io);
    for (int k = 0; k < 5; k++) EXPECT_EQ(ThreadOf(io), t);
    threads.insert(t);
  };
  for (size_t i = 0; i < 3; i++) one_thread(rt.Loop(i));
  for (size_t i = 0; i < 2; i++) one_thread(rt.ServeLoop(i));
  EXPECT_EQ(threads.size(), 5u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  // Streams are spread round-robin in id order; connections take turns.
  for (int64_t id : {1, 2, 3, 4, -1}) {
    EXPECT_EQ(&rt.LoopForStream(id), &rt.Loop(static_cast<size_t>(((id % 3) + 3) % 3))) << id;
  }
  std::set<boost::asio::io_context*> turns;
  for (int i = 0; i < 4; i++) turns.insert(&rt.NextServeLoop());
  EXPECT_EQ(turns.size(), 2u);
}

TEST(RuntimeTest, AStreamLoopRunsPostedWorkWithinItsPace) {
  Runtime rt(1, 1);
  for (int i = 0; i < 5; i++) {
    auto t0 = std::chrono::steady_clock::now();
    ThreadOf(rt.Loop(0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, Runtime::kStreamPace + 40ms);
  }
}

TEST(RuntimeTest, ABlockedLoopHoldsUpNoOtherAndLoopThreadsKnowThemselves) {
  Runtime rt(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  boost::asio::post(rt.Loop(0), [released] { released.wait(); });
  std::promise<bool> on_loop;
  boost::asio::post(rt.Loop(1), [&] { on_loop.set_value(Runtime::OnLoopThread()); });
  auto f = on_loop.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(Runtime::OnLoopThread());
  std::promise<bool> on_pool;
  boost::asio::post(rt.Blocking(), [&] { on_pool.set_value(Runtime::OnLoopThread()); });
  EXPECT_FALSE(on_pool.get_future().get());
  release.set_value();
  rt.Stop();
  rt.Stop();  // a second stop does nothing
}

TEST(RuntimeTest, DefaultCounts) {
  Runtime rt;
  EXPECT_EQ(static_cast<int>(rt.LoopCount()), Runtime::DefaultLoops());
  EXPECT_EQ(static_cast<int>(rt.ServeLoopCount()), Runtime::DefaultServeLoops());
  for (size_t n : {rt.LoopCount(), rt.ServeLoopCount()}) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 4u);
  }
}

// A loop that has not yet served anything (a serving loop before its first
// connection) must not need a descriptor for its first socket or timer: once
// descriptors have run out that would throw out of the accepting handler and
// end the service.
TEST(RuntimeTest, ALoopsFirstSocketOrTimerNeedsNoDescriptor) {
  Runtime rt(2, 3);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below a lowered soft limit taken.
  int top = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  ::close(top);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(top) + 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  std::vector<boost::asio::io_context*> loops;
  for (size_t i = 0; i < rt.LoopCount(); i++) loops.push_back(&rt.Loop(i));
  for (size_t i = 0; i < rt.ServeLoopCount(); i++) loops.push_back(&rt.ServeLoop(i));
  for (size_t i = 0; i < loops.size(); i++) {
    EXPECT_NO_THROW({
      boost::asio::ip::tcp::socket socket(*loops[i]);
      boost::asio::steady_timer timer(*loops[i]);
    }) << "loop "
       << i;
  }
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace ffrule::runtime
