// The service's event loops and its pool for blocking work. Each loop is an
// io_context with a concurrency hint of 1, run by exactly one thread; a
// stream is pinned to one loop for its life and HTTP connections are spread
// over the loops as they are accepted, so a completion never wakes another
// thread. Blocking work (file system, database queries, configuration saves)
// goes to the separate pool, never to a loop.
// Made once by start-up (tests and benchmarks make their own) and handed to
// whatever runs on it. The accessors are safe from any thread while it
// lives; Stop and the destructor must not run on one of its loop threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace ffrule::runtime {

class Runtime {
 public:
  static constexpr int kBlockingThreads = 2;
  // The number of loops when none is asked for.
  static int DefaultLoops();

  // Starts `loops` loop threads (0 or below: DefaultLoops()) and the pool.
  explicit Runtime(int loops = 0);
  // Stop().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops every loop and the pool and joins their threads; work not yet run
  // is dropped. Later calls do nothing.
  void Stop();

  size_t LoopCount() const;
  boost::asio::io_context& Loop(size_t i);
  // The loop of the stream `id`: streams are spread round-robin in id order.
  boost::asio::io_context& LoopForStream(int64_t id);
  // The next loop in turn (for connections as they are accepted).
  boost::asio::io_context& NextLoop();
  boost::asio::thread_pool& Blocking();

  // Whether the calling thread runs a loop (of any runtime): such a thread
  // must never wait for another.
  static bool OnLoopThread();

 private:
  struct LoopBox;
  std::vector<std::unique_ptr<LoopBox>> loops_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace ffrule::runtime
