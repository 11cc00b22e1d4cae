// Every thread the service has, and what runs on it. Start-up makes one
// Runtime, which owns all of them but the log receiver's two; nothing else
// makes a thread or a pool.
// - stream loops (DefaultLoops: one per 4 cores, 1 to 4): every stream is
//   pinned to one for its life: its pipes, pidfd, timers, action queue and
//   monitors, and the reading of its child's /proc.
// - serving loops (DefaultServeLoops: one per 2 cores, 1 to 4): HTTP
//   connections, WebSocket clients and pushes, and the calls and live links
//   to child servers.
// - the blocking pool (kBlockingThreads): configuration saves, the host
//   sample, the stream list's encode (it may wait for a stream loop's
//   reading of its child) and other work that blocks but is short.
// - the file pool (kFileThreads): the file area's listings, uploads and
//   downloads, so a file-system call that hangs (a stalled network mount, a
//   huge folder) holds none of the threads above.
// - the storage pool (kStorageThreads): the database routes and their
//   streamed answers, the uptime's reads and the heartbeat, so a database
//   that waits (locked by another process) holds none of the threads the
//   pushes, the memory-only routes and the saves need.
// - the long-storage pool (kLongStorageThreads): the hourly retention and the
//   log clears, so a long delete holds no other database work.
// - the log receiver (models/logs, LogReceiver): two threads of its own,
//   started and joined by it: the receiver, which takes the log channel and
//   pushes the lines every push period, and the writer, which owns the
//   database writes of lines, events and reports, so a waiting write never
//   holds the pushes.
// - the main thread: start-up, then the stop signals (sigwait), then the
//   end of the service.
// Only threads off the loops ever wait: a loop thread never waits for
// another thread or a lock that such a thread may hold while it waits.
//
// The loops: each is an io_context with a concurrency hint of 1, run by
// exactly one thread, so a completion never wakes another thread.
// - stream loops are paced: a stream loop wakes at
//   most once per pace and then handles everything that became ready, so a
//   wake-up carries the lines of many children instead of one line each;
//   once a pipe delivered much at a time the loop comes back after its short
//   pace, for a whole long pace after the last such read, so a fast child
//   never blocks on a full pipe. Work that must not wait out a
//   pace (a held pipe whose log channel has room again, an action asked for
//   one of the loop's streams) is posted with PostNow, which ends the sleep;
//   while the end of a child is awaited (a stop under way) the loop comes
//   back after the short pace, so that an asked stop or restart does not
//   wait out a pace to see its child gone.
// - serving loops answer at once.
// Blocking work goes to one of the pools, never to a loop.
// Made once by start-up (tests and benchmarks make their own) and handed to
// whatever runs on it. The accessors are safe from any thread while it
// lives; Stop and the destructor must not run on one of its loop threads.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/loop_check.h"  // FFV_LOOP_ONLY, for the entries of what runs on a loop

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace ffrule::runtime {

class Runtime {
 public:
  // The sizes of the pools.
  static constexpr int kBlockingThreads = 2;
  static constexpr int kFileThreads = 2;
  static constexpr int kStorageThreads = 2;
  static constexpr int kLongStorageThreads = 1;
  // The longest a stream loop leaves ready work waiting.
  static constexpr std::chrono::milliseconds kStreamPace{50};
  // How soon it comes back after a large read (a fast writer).
  static constexpr std::chrono::milliseconds kHotPace{2};

  // The loop counts when none is asked for.
  static int DefaultLoops();
  static int DefaultServeLoops();

  // Starts `loops` stream loops and `serve_loops` serving loops (0 or
  // below: the defaults) and the pool. The stream loops sleep out `pace`
  // (the product's is kStreamPace; tests may lengthen it), counted on
  // `clock`: the loops sleep in real time, so it is the system's.
  explicit Runtime(int loops = 0, int serve_loops = 0, std::chrono::milliseconds pace = kStreamPace,
                   std::shared_ptr<base::Clock> clock = base::Clock::System());
  // Stop().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops every loop and the blocking pool and joins their threads (work
  // not yet run there is dropped), then waits for the work queued on the
  // file and storage pools to be done and joins them. Later calls do
  // nothing.
  void Stop();

  // Stream loops.
  size_t LoopCount() const;
  boost::asio::io_context& Loop(size_t i);
  // The loop of the stream `id`: streams are spread round-robin in id order.
  boost::asio::io_context& LoopForStream(int64_t id);
  // Serving loops.
  size_t ServeLoopCount() const;
  boost::asio::io_context& ServeLoop(size_t i);
  // The next serving loop in turn (for connections as they are accepted).
  boost::asio::io_context& NextServeLoop();
  // The pools.
  boost::asio::thread_pool& Blocking();
  boost::asio::thread_pool& Files();
  boost::asio::thread_pool& Storage();
  boost::asio::thread_pool& LongStorage();
  // Queues `work` on the blocking pool, for callers that hold no Asio types.
  void PostBlocking(std::function<void()> work);

  // Whether the calling thread runs a loop (of any runtime): such a thread
  // must never wait for another.
  static bool OnLoopThread();
  // Posts `work` to `loop`; when `loop` is a paced stream loop and the
  // caller is not its own thread, the loop's sleep ends so that the work
  // runs at once instead of at the next pace.
  static void PostNow(boost::asio::io_context& loop, std::function<void()> work);
  // PostNow, then waits until `work` has run on `loop`; false when the loop
  // stopped before it ran (the work is then dropped). Only off the loops:
  // a loop thread must never wait for another.
  static bool PostAndWait(boost::asio::io_context& loop, std::function<void()> work);
  // Whether the calling thread is the one running `loop` now.
  static bool OnLoop(boost::asio::io_context& loop);
  // Stops the program with a message naming `where` unless the calling
  // thread runs `loop`: what FFV_LOOP_ONLY checks.
  static void CheckOnLoop(boost::asio::io_context& loop, const char* where);
  // Ends the sleep of `loop` when it is a paced stream loop (work posted
  // otherwise will run at once). Does nothing for other contexts, and on
  // the loop's own thread (what it posts runs in the same round).
  static void Wake(boost::asio::io_context& loop);
  // Called on a stream loop's thread after a large read (a fast writer):
  // the loop comes back after kHotPace instead of its pace, round after
  // round until one pace has gone by without another call. Does nothing on
  // other threads.
  static void MarkHot();
  // Called on a stream loop's thread: from HoldHot until the matching
  // ReleaseHot the loop comes back after kHotPace, round after round (holds
  // are counted). For waits that are short and rare but must not last a
  // pace, such as a stopped child's exit. Do nothing on other threads.
  static void HoldHot();
  static void ReleaseHot();
  // On a stream loop's thread: `done` runs once on this thread when the
  // loop's current round of handlers is over, before the loop sleeps (or
  // as it stops). For work a round gathers and hands on once, such as the
  // log lines of many pipes. False, and `done` dropped, on other threads.
  static bool AtRoundEnd(std::function<void()> done);

 private:
  struct LoopBox;
  void StartLoop(bool paced, std::chrono::milliseconds pace);
  std::vector<std::unique_ptr<LoopBox>> loops_;
  std::vector<std::unique_ptr<LoopBox>> serve_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  std::unique_ptr<boost::asio::thread_pool> files_, storage_, long_storage_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stopped_{false};
  const std::shared_ptr<base::Clock> clock_;  // the stream loops' pace is counted on it
};

}  // namespace ffrule::runtime
