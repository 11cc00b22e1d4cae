// The server's answers as they are written to a connection: a plain body at
// once, a shared text without a copy, and the answers whose body follows in
// pieces (ResponsePieces, files), each piece made or read off the loop, where
// the answer says, and written under its own deadline. Loop only: each call
// runs in a session's coroutine, on the connection's loop, and comes back
// there from every hop to a pool.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>

#include "transport/http.h"
#include "transport/session.h"

namespace transport::serving {

// The piece of a streamed body or a file answer handled per hop to the pool.
inline constexpr size_t kStreamChunk = size_t{256} << 10;

// Hops to the blocking pool and back around `fn`: the completion is bound
// to the pool, so the coroutine resumes on a pool thread, runs `fn` and
// returns to the connection's executor. Nothing touches the connection
// meanwhile.
template <typename Fn>
boost::asio::awaitable<void> OnPool(boost::asio::thread_pool& pool, Fn&& fn) {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(boost::asio::bind_executor(pool, boost::asio::use_awaitable));
  fn();
  co_await boost::asio::post(home, boost::asio::use_awaitable);
}

// Runs `fn` off the loop: on `runner` when there is one (a part's own
// threads), else on `pool`. Nothing touches the connection meanwhile; what
// `fn` throws comes back to the coroutine.
boost::asio::awaitable<void> OffLoop(boost::asio::thread_pool& pool, const WorkRunner& runner,
                                     std::function<void()> fn);

// Writes the answer: a plain body at once, pieces and files piece by piece.
// false when the connection cannot carry another request (`ec` then holds
// why, when a write failed).
boost::asio::awaitable<bool> WriteAnswer(const SessionEnv& env, boost::beast::tcp_stream& stream,
                                         Response response, unsigned version, bool keep_alive,
                                         boost::system::error_code& ec);

}  // namespace transport::serving
