// The HTTP/1.1 server: accepts connections on one address and serves each as
// a session of its own (keep-alive, a deadline on every request's header, a
// body limit chosen by the request's route), handing requests to the router.
// Bad input never ends the service: a malformed request gets 400 and its
// connection is closed. Listen and Close are called from one thread; the
// sessions run on the io_context's threads.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "transport/router.h"

namespace boost::asio {
class io_context;
}

namespace transport {

struct ServerOptions {
  // From the start of waiting for a request until its header has arrived;
  // also ends idle keep-alive connections.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // For reading a body and for writing an answer.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // For routes that choose no limit of their own.
  size_t default_body_limit = size_t{1} << 20;
  size_t header_limit = size_t{64} << 10;
};

class Server {
 public:
  // The router must outlive the server.
  Server(boost::asio::io_context& io, const Router& router, ServerOptions o = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `address` ("0.0.0.0", "127.0.0.1", "::") and
  // `port` (0 picks a free one) and starts accepting on the io_context.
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
