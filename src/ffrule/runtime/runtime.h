// The engine's one event loop: an io_context run by a small fixed pool of
// threads, plus a separate small pool for blocking work (calls to child
// servers). Start and Stop are called by start-up (and tests) from one thread;
// the accessors are safe from any thread while the runtime is started.
#pragma once

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace ffrule::runtime {

class Runtime {
 public:
  // Starts the loop threads (0: hardware concurrency, at least 2). Starting
  // a started runtime does nothing.
  static void Start(int threads = 0);
  // Stops the loop and joins its threads; pending work is dropped.
  static void Stop();
  static bool Started();
  // The loop; the runtime must be started.
  static boost::asio::io_context& Io();
  // The pool for blocking calls; the runtime must be started.
  static boost::asio::thread_pool& Blocking();
};

}  // namespace ffrule::runtime
