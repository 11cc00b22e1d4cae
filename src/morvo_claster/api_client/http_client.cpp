// The network half of the client: one HTTP/1.1 exchange per request on a
// connection of its own, as a coroutine on the picked loop, with the connect
// and total limits of the client's environment.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/clock.h"
#include "base/loop_check.h"
#include "morvo_claster/api_client/api_client.h"

namespace morvo_claster::api_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Call {
  std::string method;
  std::string url;
  std::string host;
  int port = 0;
  std::string target;
  std::string api_key;
  std::string body;
  Limits limits;
};

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// The text of a failed step, in the form "Post "http://...": <what>".
base::Error SendFailure(const Call& c, const std::string& what) {
  std::string method = c.method == "POST" ? "Post" : c.method == "GET" ? "Get" : c.method;
  return base::Wrap("failed to send request", base::Errorf("{} \"{}\": {}", method, c.url, what));
}

// Runs on `loop` from its first step to its last.
asio::awaitable<base::Result<Reply>> Run(asio::io_context& loop, Call c) {
  FFV_LOOP_ONLY(loop);
  auto ex = co_await asio::this_coro::executor;
  // The limits are kept by the stream's own timers, which run on the
  // system's steady clock: the call's start is read on the system's clock.
  const auto start = base::Clock::System()->Now();
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const std::string dial = fmt::format("dial tcp {}:{}", c.host, c.port);

  // The address: a literal as it is; a name through the resolver, which is
  // cancelled when the connect limit passes first.
  std::vector<tcp::endpoint> endpoints;
  if (auto addr = asio::ip::make_address(c.host, ec); !ec) {
    endpoints.emplace_back(addr, static_cast<uint16_t>(c.port));
  } else {
    tcp::resolver resolver(ex);
    asio::steady_timer guard(ex, c.limits.connect);
    guard.async_wait([&resolver](const error_code& e) {
      if (!e) resolver.cancel();
    });
    auto results = co_await resolver.async_resolve(c.host, std::to_string(c.port), token);
    guard.cancel();
    if (ec) {
      co_return base::Result<Reply>{
          {}, SendFailure(c, fmt::format("{}: lookup {}: {}", dial, c.host, ec.message()))};
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  beast::tcp_stream stream(ex);
  stream.expires_at(std::min(start + c.limits.connect, start + c.limits.total));
  co_await stream.async_connect(endpoints, token);
  if (ec == beast::error::timeout) {
    co_return base::Result<Reply>{
        {},
        SendFailure(c, fmt::format("{}: i/o timeout (no connection within {})", dial,
                                   Seconds(c.limits.connect)))};
  }
  if (ec) {
    co_return base::Result<Reply>{
        {}, SendFailure(c, fmt::format("{}: connect: {}", dial, ec.message()))};
  }

  stream.expires_at(start + c.limits.total);
  const std::string no_answer = fmt::format("no answer within {}", Seconds(c.limits.total));
  http::request<http::string_body> req{c.method == "POST" ? http::verb::post : http::verb::get,
                                       c.target, 11};
  req.set(http::field::host, fmt::format("{}:{}", c.host, c.port));
  req.set(http::field::content_type, "application/json");
  req.set("api_key", c.api_key);
  req.set(http::field::connection, "close");
  req.body() = std::move(c.body);
  req.prepare_payload();
  co_await http::async_write(stream, req, token);
  if (ec) {
    co_return base::Result<Reply>{
        {}, SendFailure(c, ec == beast::error::timeout ? no_answer : ec.message())};
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The total limit bounds how long an answer may take, this how much of
  // the parent's memory it may hold.
  parser.body_limit(kMaxAnswer);
  co_await http::async_read_header(stream, buffer, parser, token);
  // A declared length over the limit is refused with the header, whose
  // status line is read by then.
  const bool declared_too_large = ec == http::error::body_limit;
  if (ec && !declared_too_large) {
    co_return base::Result<Reply>{
        {}, SendFailure(c, ec == beast::error::timeout ? no_answer : ec.message())};
  }
  Reply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  if (!declared_too_large && !parser.is_done()) {
    co_await http::async_read(stream, buffer, parser, token);
  }
  if (declared_too_large || ec == http::error::body_limit) {
    reply.read_err = base::Error::New("answer too large");
  } else if (ec) {
    reply.read_err =
        base::Error::New(ec == beast::error::timeout ? no_answer : std::string(ec.message()));
  }
  reply.body = std::move(parser.get().body());
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  co_return base::Result<Reply>{std::move(reply), {}};
}

}  // namespace

void Client::Exchange(std::string method, std::string path, std::string body,
                      Done<Reply> done) const {
  Call c;
  c.method = std::move(method);
  c.url = MakeUrl(path);
  c.host = Ip;
  c.port = Port;
  c.target = "/api/v1/" + path;
  c.api_key = APIKey;
  c.body = std::move(body);
  c.limits = env_.limits;
  asio::io_context& loop = env_.loops();
  asio::co_spawn(loop, Run(loop, std::move(c)),
                 [&loop, done = std::move(done)](std::exception_ptr e, base::Result<Reply> r) {
                   // The outcome is reported on the request's loop, as promised.
                   FFV_LOOP_ONLY(loop);
                   if (e) r = {{}, base::Error::New("failed to send request: internal error")};
                   done(std::move(r));
                 });
}

}  // namespace morvo_claster::api_client
