#include "ffrule/runtime/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/eventually.h"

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
    EXPECT_LT(std::chrono::steady_clock::now() - t0, Runtime::kStreamPace + 500ms);
  }
}

// Work that must not wait out the pace (an asked action, a held pipe's
// wake-up) ends the loop's sleep. Waiting a pace each, the round trips
// below would take two seconds at least.
TEST(RuntimeTest, PostNowEndsTheSleepOfAStreamLoop) {
  Runtime rt(1, 1);
  auto& loop = rt.Loop(0);
  auto t0 = std::chrono::steady_clock::now();
  constexpr int kTrips = 40;
  for (int i = 0; i < kTrips; i++) {
    std::promise<void> ran;
    Runtime::PostNow(loop, [&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kTrips * Runtime::kStreamPace / 2);
  // However many early rounds the wake-ups brought, work posted the plain
  // way still runs within its pace.
  for (int i = 0; i < 500; i++) Runtime::PostNow(loop, [] {});
  for (int round = 0; round < 3; round++) {
    auto p0 = std::chrono::steady_clock::now();
    ThreadOf(loop);
    EXPECT_LT(std::chrono::steady_clock::now() - p0, Runtime::kStreamPace + 500ms);
  }
  // From the loop itself it only posts (what it posts runs in the same
  // round); on a serving loop or a context of no runtime it posts too.
  std::promise<int> nested;
  Runtime::PostNow(loop, [&] { Runtime::PostNow(loop, [&] { nested.set_value(1); }); });
  EXPECT_EQ(nested.get_future().get(), 1);
  std::promise<void> served;
  Runtime::PostNow(rt.ServeLoop(0), [&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(10s), std::future_status::ready);
  boost::asio::io_context other;
  bool ran_other = false;
  Runtime::PostNow(other, [&] { ran_other = true; });
  other.run();
  EXPECT_TRUE(ran_other);
}

// Five timers of 1 ms in a row on `loop`: `first` runs on the loop before
// the first is armed, `last` after the last has fired. How long they took,
// from the post; a minute when they did not end.
std::chrono::steady_clock::duration FiveTimersInARow(boost::asio::io_context& loop,
                                                     std::function<void()> first,
                                                     std::function<void()> last) {
  boost::asio::steady_timer timer(loop);
  std::promise<void> done;
  int left = 5;
  std::function<void()> arm = [&] {
    timer.expires_after(1ms);
    timer.async_wait([&](const boost::system::error_code&) {
      if (--left > 0) return arm();
      last();
      done.set_value();
    });
  };
  auto t0 = std::chrono::steady_clock::now();
  Runtime::PostNow(loop, [&] {
    first();
    arm();
  });
  if (done.get_future().wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the timers did not end";
    return 60s;
  }
  return std::chrono::steady_clock::now() - t0;
}

// While held, a paced loop comes back after its short pace round after
// round: five timers of 1 ms in a row on a loop paced at 3 s take well
// under the pace (waiting it out, from the second on each would take 3 s).
TEST(RuntimeTest, AHeldLoopComesBackAfterItsShortPace) {
  constexpr auto kLongPace = 3s;
  Runtime rt(1, 1, kLongPace);
  EXPECT_LT(FiveTimersInARow(rt.Loop(0), Runtime::HoldHot, Runtime::ReleaseHot), kLongPace);
  // Off the loops the calls do nothing.
  Runtime::HoldHot();
  Runtime::ReleaseHot();
}

// After a large read (MarkHot) the loop keeps its short pace through the
// rounds that read little, for a pace: five timers of 1 ms in a row, only
// the first marking the loop hot, take well under a pace of 3 s. Back on the
// long pace at the first quiet round, the second timer alone would wait out
// the pace: the round after the one that emptied a fast writer's pipe reads
// little, and the pipe filled while the loop slept.
TEST(RuntimeTest, AHotLoopKeepsItsShortPaceForAPace) {
  constexpr auto kLongPace = 3s;
  Runtime rt(1, 1, kLongPace);
  EXPECT_LT(FiveTimersInARow(rt.Loop(0), Runtime::MarkHot, [] {}), kLongPace);
  // Off the loops it does nothing.
  Runtime::MarkHot();
}

// What a round asks to do at its end runs after every handler of that
// round, on the loop's thread, once; work the end itself asks for runs
// before the loop sleeps. Off a stream loop nothing is kept.
TEST(RuntimeTest, WorkAskedForTheRoundsEndRunsAfterTheRound) {
  Runtime rt(1, 1);
  auto& loop = rt.Loop(0);
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(std::move(what));
  };
  std::promise<void> done;
  std::thread::id loop_thread;
  // Both handlers are queued before the loop can take either: one round.
  boost::asio::post(loop, [&] {
    loop_thread = std::this_thread::get_id();
    EXPECT_TRUE(Runtime::AtRoundEnd([&] {
      EXPECT_EQ(std::this_thread::get_id(), loop_thread);
      note("end");
      EXPECT_TRUE(Runtime::AtRoundEnd([&] {
        note("end of the end");
        done.set_value();
      }));
    }));
    boost::asio::post(loop, [&] { note("posted in the round"); });
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"posted in the round", "end", "end of the end"}));
  bool ran = false;
  EXPECT_FALSE(Runtime::AtRoundEnd([&] { ran = true; }));
  std::promise<bool> on_serving;
  boost::asio::post(rt.ServeLoop(0),
                    [&] { on_serving.set_value(Runtime::AtRoundEnd([&] { ran = true; })); });
  EXPECT_FALSE(on_serving.get_future().get());
  rt.Stop();
  EXPECT_FALSE(ran);
}

// A quiet loop that a descriptor wakes handles what came at once, and then
// goes back to its pace: a trickle of bytes (a child writing a line now and
// then) is read a pace's worth a round, not a byte a wake-up. Counted in
// rounds, not time: a slow machine writes slower and the loop still reads
// in far fewer rounds than it was written in.
TEST(RuntimeTest, ALoopWokenFromItsQuietGoesBackToItsPace) {
  Runtime rt(1, 1);
  auto& loop = rt.Loop(0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  boost::asio::posix::stream_descriptor in(loop);
  constexpr int kWrites = 200;
  std::atomic<int> got{0}, rounds{0};
  bool counted = false;  // this round is counted already (the loop's own)
  char buf[256];
  std::function<void()> read = [&] {
    in.async_read_some(boost::asio::buffer(buf),
                       [&](const boost::system::error_code& ec, size_t n) {
                         if (ec) return;
                         got += static_cast<int>(n);
                         if (!counted) {
                           counted = true;
                           rounds++;
                           EXPECT_TRUE(Runtime::AtRoundEnd([&] { counted = false; }));
                         }
                         read();
                       });
  };
  std::promise<void> reading;
  boost::asio::post(loop, [&] {
    in.assign(fds[0]);
    read();
    reading.set_value();
  });
  reading.get_future().wait();
  for (int i = 0; i < kWrites; i++) {
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(testutil::Eventually([&] { return got.load() == kWrites; }, 20s));
  EXPECT_LT(rounds.load(), kWrites / 4);
  std::promise<void> closed;
  boost::asio::post(loop, [&] {
    in.close();
    closed.set_value();
  });
  closed.get_future().wait();
  ::close(fds[1]);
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

// A service confined to a few cores of a larger machine (an affinity, a
// container's cpuset) sizes its loops for those cores, not the machine's.
// Each count is taken on a thread of its own confined to the first n cores
// this test may use; the shapes that need more cores than that are skipped.
TEST(RuntimeTest, DefaultCountsFollowTheCoresTheServiceMayUse) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  struct Case {
    size_t cores;
    int loops, serve_loops;
  };
  for (Case c : {Case{1, 1, 1}, Case{2, 1, 1}, Case{4, 1, 2}, Case{8, 2, 4}, Case{12, 3, 4}}) {
    if (c.cores > cpus.size()) continue;
    SCOPED_TRACE(c.cores);
    std::pair<int, int> got{-1, -1};
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < c.cores; i++) CPU_SET(cpus[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) != 0) return;
      got = {Runtime::DefaultLoops(), Runtime::DefaultServeLoops()};
    }).join();
    EXPECT_EQ(got, std::make_pair(c.loops, c.serve_loops));
  }
}

// A loop that has not yet served anything (a serving loop before its first
// connection) must not need a descriptor for its first socket or timer: once
// descriptors have run out that would throw out of the accepting handler and
// end the service. Counted rather than run out of here: with no descriptor
// left, UBSan's type check (which proves memory readable through a pipe)
// reports every virtual call. That same check opens and closes a pipe on
// whichever thread makes it, so another loop's thread can hold two passing
// descriptors at any moment: the count before is the least of several, and
// the count after only has to come back down to it (a reactor made here
// would hold its descriptors for good).
TEST(RuntimeTest, ALoopsFirstSocketOrTimerNeedsNoDescriptor) {
  Runtime rt(2, 3);
  auto open_descriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
    return n;
  };
  auto settled_descriptors = [&] {
    size_t least = open_descriptors();
    for (int i = 0; i < 20; i++) least = std::min(least, open_descriptors());
    return least;
  };
  std::vector<boost::asio::io_context*> loops;
  for (size_t i = 0; i < rt.LoopCount(); i++) loops.push_back(&rt.Loop(i));
  for (size_t i = 0; i < rt.ServeLoopCount(); i++) loops.push_back(&rt.ServeLoop(i));
  for (size_t i = 0; i < loops.size(); i++) {
    size_t before = settled_descriptors();
    boost::asio::ip::tcp::socket socket(*loops[i]);
    boost::asio::steady_timer timer(*loops[i]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t after = open_descriptors();
    while (after > before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      after = open_descriptors();
    }
    EXPECT_LE(after, before) << "loop " << i;
  }
}

}  // namespace
}  // namespace ffrule::runtime
