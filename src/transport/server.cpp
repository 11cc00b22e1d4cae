/*
 * Forwards the public server calls to an acceptor and builds the environment its sessions share.
 * The caller's pools, router and options go into one constant SessionEnv at construction, so they
 * are fixed before Listen is called.
 */
#include "transport/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <utility>

#include "transport/acceptor.h"
#include "transport/session.h"

namespace transport {

// The server is its acceptor; the sessions it starts share only their
// environment, never the acceptor.
struct Server::Impl : serving::Acceptor {
  using Acceptor::Acceptor;
};

// Without a storage pool the blocking pool fills that place too, so sessions need not test for a
// missing one.
Server::Server(boost::asio::io_context& accept_loop, base::LoopPicker next_loop,
               boost::asio::thread_pool& blocking, const Router& router, ServerOptions o,
               boost::asio::thread_pool* storage)
    : impl_(std::make_shared<Impl>(accept_loop, std::move(next_loop),
                                   std::make_shared<const serving::SessionEnv>(serving::SessionEnv{
                                       blocking, storage ? *storage : blocking, router, o}))) {}

// Runs Close even if the owner has already called it.
Server::~Server() { Close(); }

base::Error Server::Listen(std::string_view address, uint16_t port) {
  return impl_->Listen(address, port);
}

uint16_t Server::Port() const { return impl_->Port(); }

void Server::Close() { impl_->Close(); }

}  // namespace transport
