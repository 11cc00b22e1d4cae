// The HTTP/1.1 server: accepts connections on one address and serves each as
// a session of its own (keep-alive, a deadline on every request's header, a
// body limit chosen by the request's route), handing requests to the router.
// Streamed routes take their bodies piece by piece and file answers are sent
// piece by piece, the file read on the blocking pool, so neither is ever
// held whole in memory.
// Bad input never ends the service: a malformed request gets 400 and its
// connection is closed. Each connection is given to one event loop when it is
// accepted and its session runs there; every loop is run by one thread, which
// is what keeps a session's steps from running at once. Routes marked to run
// on the pool have their checks and handler run on the blocking pool, so a
// slow handler never holds up a loop, and come back to the connection's loop
// for the answer. Listen and Close are called from one thread, Port from any.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/loop_picker.h"
#include "transport/router.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace transport {

struct ServerOptions {
  // From the start of waiting for a request until its header has arrived;
  // also ends idle keep-alive connections.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // For reading a body and for writing an answer; for a streamed body or a
  // file answer, for each read or write of it, so a long transfer lasts as
  // long as data keeps moving.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // For routes that choose no limit of their own.
  size_t default_body_limit = size_t{1} << 20;
  size_t header_limit = size_t{64} << 10;
};

class Server {
 public:
  // Accepts on `accept_loop`, serves each connection on the loop `next_loop`
  // returns (it picks the loops in turn; called on the acceptor's loop, once
  // per connection), runs Pool routes on `blocking` and Storage routes (and the
  // pieces of their answers) on `storage`, or on `blocking` when there is
  // none. Each serving loop must be run by exactly one thread. The loops,
  // the pools and the router must outlive the server and every session it
  // started.
  Server(boost::asio::io_context& accept_loop, base::LoopPicker next_loop,
         boost::asio::thread_pool& blocking, const Router& router, ServerOptions o = {},
         boost::asio::thread_pool* storage = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `address` ("0.0.0.0", "127.0.0.1", "::") and
  // `port` (0 picks a free one) and starts accepting on the acceptor's loop.
  base::Error Listen(std::string_view address, uint16_t port);
  // The bound port, after Listen.
  uint16_t Port() const;
  // Stops accepting; sessions under way end on their own.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace transport
