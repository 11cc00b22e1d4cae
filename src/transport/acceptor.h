// The server's acceptor: takes connections on one listening socket and hands
// each to a session on the loop its picker chooses, and lives through a
// shortage of descriptors by refusing connections rather than spinning.
// Listen and Close may be called from one thread (any); everything else runs
// on the accept loop only, and its entries check that in the debug builds.
#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/loop_picker.h"
#include "transport/session.h"

namespace boost::asio {
class io_context;
}

namespace transport::serving {

class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  // Accepts on `accept_loop` and starts every session with `env` on the loop
  // `next_loop` returns (called on `accept_loop` only, once per connection).
  Acceptor(boost::asio::io_context& accept_loop, base::LoopPicker next_loop,
           std::shared_ptr<const SessionEnv> env);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Binds and listens on `address` and `port` (0 picks a free one) and
  // starts accepting on the accept loop. Called before the first Close.
  base::Error Listen(std::string_view address, uint16_t port);
  // The bound port, after Listen; safe from any thread.
  uint16_t Port() const { return port_; }
  // Stops accepting (posted to the accept loop); sessions under way go on.
  void Close();

 private:
  boost::asio::awaitable<void> Accept();
  void TakeBacklog();
  bool HoldSpare();
  size_t RefusePending();

  boost::asio::io_context& accept_loop_;
  // Constant after construction.
  const base::LoopPicker next_loop_;
  const std::shared_ptr<const SessionEnv> env_;
  // Set by Listen before accepting starts, then used on accept_loop_ only.
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  std::atomic<uint16_t> port_{0};
  // Held in reserve to refuse connections once descriptors run out (/dev/null,
  // or the last refused connection, shut down); used on accept_loop_ only.
  int spare_;
};

}  // namespace transport::serving
