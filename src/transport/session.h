// The server's sessions: one accepted connection served request after
// request (keep-alive, the header deadline, the route's body limit, a
// lingering close), each request routed and handed to its handler on the
// connection's loop or the route's pool. A session runs on the loop of its
// socket's executor, one thread, and is never touched from elsewhere;
// StartSession may be called from any thread, SessionEnv is constant and
// shared by every session of a server.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "transport/router.h"
#include "transport/server.h"

namespace boost::asio {
class thread_pool;
}

namespace transport::serving {

// What every session needs, shared by the sessions so that none of them keeps
// the acceptor (which belongs to another loop) alive.
struct SessionEnv {
  boost::asio::thread_pool& blocking;
  // Storage routes and the pieces of their answers run here.
  boost::asio::thread_pool& storage;
  const Router& router;
  const ServerOptions opts;
};

// Starts serving `socket` on the loop of its executor; the session owns the
// socket and keeps `env` alive until it ends.
void StartSession(std::shared_ptr<const SessionEnv> env, boost::asio::ip::tcp::socket socket);

}  // namespace transport::serving
