#include "transport/session.h"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "transport/answers.h"
#include "transport/takeover.h"

namespace transport::serving {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using BeastResponse = http::response<http::string_body>;

// How long, and how much, a closing connection still reads and drops.
constexpr std::chrono::seconds kLinger{1};
constexpr size_t kMaxLinger = size_t{4} << 20;
// The most one read of a streamed body takes from the socket.
constexpr size_t kSocketRead = size_t{64} << 10;

BeastResponse PlainAnswer(http::status status, std::string_view message, unsigned version) {
  BeastResponse res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(message) + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

// Whether the header frames its body one way only: no Transfer-Encoding, or
// one that is exactly "chunked", read as chunked by the parser, and no
// Content-Length beside it. Any other coding, or both, would let a peer in
// front of the service frame the message differently, so that a body is
// read as a request.
bool FramingIsStrict(const http::request_parser<http::string_body>& parser) {
  const auto& header = parser.get();
  auto codings = header.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return true;
  if (!parser.chunked()) return false;
  if (std::next(codings.first) != codings.second) return false;
  if (header.find(http::field::content_length) != header.end()) return false;
  std::string_view value(codings.first->value().data(), codings.first->value().size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value == "chunked";
}

Request ToRequest(const http::request<http::string_body>& in, const tcp::endpoint& peer, bool& ok) {
  Request r;
  r.method = std::string(in.method_string());
  ok = r.SetTarget(std::string_view(in.target().data(), in.target().size()));
  r.proto = in.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  r.remote_addr = peer.address().is_v6()
                      ? "[" + peer.address().to_string() + "]:" + std::to_string(peer.port())
                      : peer.address().to_string() + ":" + std::to_string(peer.port());
  for (const auto& f : in)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = in.body();
  return r;
}

// Runs the request's checks and handler; a failing handler costs its own
// request, never the service.
void ServeGuarded(const Router& router, Request request, Response& response) {
  try {
    router.Serve(std::move(request), response);
  } catch (const std::exception& e) {
    base::log::Error("http server: handler failed", {{"error", e.what()}});
    response = Response{};
    WritePlainError(response, "Internal Server Error", 500);
  }
}

// Waits, holding no thread, until the work a handler left for later calls
// its finish; the fill it gives is posted back to the connection's loop,
// whichever thread calls the finish, so it never runs off that loop.
template <typename Token>
auto AsyncLater(std::function<void(Response::Finish)> later, Token&& token) {
  return asio::async_initiate<Token, void(Response::Fill)>(
      [](auto handler, std::function<void(Response::Finish)> later) {
        using H = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        auto held = std::make_shared<std::optional<H>>(std::move(handler));
        auto once = std::make_shared<std::atomic<bool>>(false);
        later([held, ex, once](Response::Fill fill) {
          if (once->exchange(true)) return;
          asio::post(ex, [held, fill = std::move(fill)]() mutable {
            H h = std::move(**held);
            held->reset();
            std::move(h)(std::move(fill));
          });
        });
      },
      token, std::move(later));
}

// A request of a streamed route: its checks and handler run on the pool
// with the header alone; when the handler took the body, it is read piece by
// piece (each read under its own idle deadline) into the handler's sink where
// the sink says (its own threads, or the pool), and the sink's answer is
// written. false when the connection cannot carry another request (the body
// was not read whole, or it broke).
asio::awaitable<bool> ServeStreamed(const SessionEnv& env, beast::tcp_stream& stream,
                                    beast::flat_buffer& buffer,
                                    http::request_parser<http::string_body>& parser,
                                    const tcp::endpoint& peer, size_t limit, error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const auto& header = parser.get();
  const unsigned version = header.version();
  bool keep_alive = header.keep_alive();
  bool target_ok = true;
  Request request = ToRequest(header, peer, target_ok);
  if (!target_ok) {
    auto res = PlainAnswer(http::status::bad_request, "Bad Request", version);
    stream.expires_after(env.opts.io_timeout);
    co_await http::async_write(stream, res, token);
    co_return false;
  }
  Response response;
  co_await OnPool(env.blocking, [&] { ServeGuarded(env.router, std::move(request), response); });
  std::shared_ptr<BodySink> sink = std::move(response.body_sink);
  // Where the sink's work runs: its own threads, or the pool.
  const WorkRunner runner = sink ? sink->Runner() : WorkRunner{};
  if (!sink) {
    // Refused before the body: it is left unread.
    co_return co_await WriteAnswer(env, stream, std::move(response), version,
                                   keep_alive && parser.is_done(), ec) &&
        parser.is_done();
  }

  base::Error body_err;
  bool whole = parser.is_done();
  bool broken = false;
  if (parser.content_length() && *parser.content_length() > limit) {
    body_err = base::Error::New("request body too large");
  } else if (!whole) {
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, version};
      stream.expires_after(env.opts.io_timeout);
      co_await http::async_write(stream, cont, token);
      broken = bool(ec);
    }
    http::request_parser<http::buffer_body> body{std::move(parser)};
    body.body_limit(limit);
    // Each read takes what the buffer has room for: room for a full read
    // instead of the few hundred bytes left after the header.
    buffer.reserve(kSocketRead);
    std::vector<char> chunk(kStreamChunk);
    while (!broken && !body.is_done()) {
      size_t filled = 0;
      while (filled < chunk.size() && !body.is_done()) {
        body.get().body().data = chunk.data() + filled;
        body.get().body().size = chunk.size() - filled;
        stream.expires_after(env.opts.io_timeout);
        co_await http::async_read_some(stream, buffer, body, token);
        if (ec == http::error::need_buffer) ec = {};
        filled = chunk.size() - body.get().body().size;
        if (ec) break;
      }
      if (ec == http::error::body_limit) {
        ec = {};
        body_err = base::Error::New("request body too large");
        break;
      }
      if (ec) {
        broken = true;
        break;
      }
      bool more = true;
      co_await OffLoop(env.blocking, runner, [&] { more = sink->Write({chunk.data(), filled}); });
      if (!more) break;
    }
    whole = !broken && !body_err && body.is_done();
  }
  stream.expires_never();
  buffer.shrink_to_fit();
  if (broken) {
    // The client went away or fell silent: no answer, and the sink cleans up.
    co_await OffLoop(env.blocking, runner, [&] { sink.reset(); });
    co_return false;
  }
  response = Response{};
  co_await OffLoop(env.blocking, runner, [&] {
    try {
      sink->Finish(body_err, response);
    } catch (const std::exception& e) {
      base::log::Error("http server: handler failed", {{"error", e.what()}});
      response = Response{};
      WritePlainError(response, "Internal Server Error", 500);
    }
    sink.reset();
  });
  co_return co_await WriteAnswer(env, stream, std::move(response), version, keep_alive && whole,
                                 ec) &&
      whole;
}

// One connection as its session's steps share it: the stream, the bytes
// read past the last request, the peer, and the error of the last step.
struct Connection {
  Connection(const SessionEnv& env, tcp::socket socket)
      : env(env), peer(socket.remote_endpoint(ec)), stream(std::move(socket)) {}
  auto Token() { return asio::redirect_error(asio::use_awaitable, ec); }

  const SessionEnv& env;
  error_code ec;
  tcp::endpoint peer;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

// What reading a request leaves for the session's next step.
struct Incoming {
  enum class Kind {
    Close,     // nothing more comes: an answer, if one was due, is written
    Streamed,  // a streamed route's header, its body still unread
    Whole,     // a whole request, body and all
  };
  Kind kind = Kind::Close;
  size_t limit = 0;                      // Streamed: the route's body limit
  RunOn run_on = RunOn::Loop;            // Whole: where its handler runs
  http::request<http::string_body> req;  // Whole: as read
  Request request;                       // Whole: as the router takes it
};

// Reads the next request: its header under the header deadline, then (for
// a route that takes it whole) its body under the route's limit. A request
// that cannot be served is answered here, and the connection then closes.
asio::awaitable<Incoming> ReadRequest(Connection& c,
                                      http::request_parser<http::string_body>& parser) {
  const ServerOptions& opts = c.env.opts;
  auto& stream = c.stream;
  auto& ec = c.ec;
  auto token = c.Token();
  Incoming in;
  parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
  // The limit depends on the route, known once the header is read.
  parser.body_limit(boost::none);

  stream.expires_after(opts.header_timeout);
  co_await http::async_read_header(stream, c.buffer, parser, token);
  if (ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::connection_reset || ec == asio::error::eof) {
      co_return in;
    }
    base::log::Debug("http server: bad request header", {{"error", ec.message()}});
    auto res = ec == http::error::header_limit
                   ? PlainAnswer(http::status::request_header_fields_too_large,
                                 "Request Header Fields Too Large", 11)
                   : PlainAnswer(http::status::bad_request, "Bad Request", 11);
    stream.expires_after(opts.io_timeout);
    co_await http::async_write(stream, res, token);
    co_return in;
  }

  auto& header = parser.get();
  if (!FramingIsStrict(parser)) {
    auto res = PlainAnswer(http::status::bad_request, "Bad Request", header.version());
    stream.expires_after(opts.io_timeout);
    co_await http::async_write(stream, res, token);
    co_return in;
  }
  Request probe;
  probe.SetTarget(std::string_view(header.target().data(), header.target().size()));
  Router::Match m = c.env.router.Resolve(std::string_view(header.method_string()), probe.path);
  in.run_on = m.kind == Router::Match::Kind::Route ? m.run_on : RunOn::Loop;
  in.limit = m.body_limit ? m.body_limit : opts.default_body_limit;
  if (m.kind == Router::Match::Kind::Route && m.streamed_body) {
    // The checks and the handler decide before any of the body is read.
    in.kind = Incoming::Kind::Streamed;
    co_return in;
  }
  if (parser.content_length() && *parser.content_length() > in.limit) {
    auto res =
        PlainAnswer(http::status::payload_too_large, "Request Entity Too Large", header.version());
    stream.expires_after(opts.io_timeout);
    co_await http::async_write(stream, res, token);
    co_return in;
  }
  parser.body_limit(in.limit);
  if (!parser.is_done()) {
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, header.version()};
      stream.expires_after(opts.io_timeout);
      co_await http::async_write(stream, cont, token);
      if (ec) co_return in;
    }
    stream.expires_after(opts.io_timeout);
    co_await http::async_read(stream, c.buffer, parser, token);
    if (ec) {
      if (ec == http::error::body_limit) {
        auto res = PlainAnswer(http::status::payload_too_large, "Request Entity Too Large",
                               header.version());
        co_await http::async_write(stream, res, token);
      } else if (ec != beast::error::timeout && ec != http::error::end_of_stream &&
                 ec != asio::error::connection_reset && ec != asio::error::eof) {
        auto res = PlainAnswer(http::status::bad_request, "Bad Request", header.version());
        co_await http::async_write(stream, res, token);
      }
      co_return in;
    }
  }

  in.req = parser.release();
  bool target_ok = true;
  in.request = ToRequest(in.req, c.peer, target_ok);
  if (!target_ok) {
    auto res = PlainAnswer(http::status::bad_request, "Bad Request", in.req.version());
    stream.expires_after(opts.io_timeout);
    co_await http::async_write(stream, res, token);
    co_return in;
  }
  in.kind = Incoming::Kind::Whole;
  co_return in;
}

// Runs the request's checks and handler, on the pool for a Pool route, and
// waits for the work a handler left for later; the answer it made.
asio::awaitable<Response> Dispatch(Connection& c, Request request, RunOn run_on) {
  Response response;
  c.stream.expires_never();
  if (run_on != RunOn::Loop) {
    // The completion is bound to the pool, so the coroutine resumes on a
    // pool thread (a plain post to the pool would hand the completion
    // back to the connection's loop and run the handler there).
    // Nothing touches the connection until the hop back.
    auto home = c.stream.get_executor();
    auto& pool = run_on == RunOn::Storage ? c.env.storage : c.env.blocking;
    co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
    ServeGuarded(c.env.router, std::move(request), response);
    co_await asio::post(home, asio::use_awaitable);
  } else {
    ServeGuarded(c.env.router, std::move(request), response);
  }

  if (response.later) {
    Response::Fill fill =
        co_await AsyncLater(std::exchange(response.later, nullptr), asio::use_awaitable);
    if (fill) {
      try {
        fill(response);
      } catch (const std::exception& e) {
        base::log::Error("http server: handler failed", {{"error", e.what()}});
        response = Response{};
        WritePlainError(response, "Internal Server Error", 500);
      }
    }
  }
  co_return response;
}

// What the connection does after an answer.
enum class AfterAnswer {
  Next,       // reads the next request
  Close,      // closes
  TakenOver,  // belongs to the handler that took it over (a WebSocket)
};

// Hands the connection to the handler that takes it over, or writes the
// answer.
asio::awaitable<AfterAnswer> Answer(Connection& c, Response response,
                                    http::request<http::string_body> req) {
  if (response.takeover) {
    Takeover t{std::move(c.stream), std::move(req), std::move(c.buffer)};
    response.takeover(t);
    co_return AfterAnswer::TakenOver;
  }
  bool keep_alive = req.keep_alive();
  if (!co_await WriteAnswer(c.env, c.stream, std::move(response), req.version(), keep_alive, c.ec))
    co_return AfterAnswer::Close;
  co_return AfterAnswer::Next;
}

// Ends the connection with a lingering close: what the client still sends
// (the rest of a refused body) is read and dropped for a moment, so that
// closing does not reset the connection before the client has read the
// answer.
asio::awaitable<void> CloseLingering(Connection& c) {
  auto& ec = c.ec;
  auto token = c.Token();
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.expires_after(kLinger);
  char scratch[4096];
  for (size_t drained = 0; !ec && drained < kMaxLinger;) {
    drained += co_await c.stream.async_read_some(asio::buffer(scratch), token);
  }
  c.stream.close();
}

// One connection, request after request, on the connection's loop: each
// request is read, dispatched to its handler and answered. Pool routes
// leave the loop for the pool and come back before the answer is written.
asio::awaitable<void> Session(std::shared_ptr<const SessionEnv> env, tcp::socket socket) {
  Connection c(*env, std::move(socket));
  while (true) {
    http::request_parser<http::string_body> parser;
    Incoming in = co_await ReadRequest(c, parser);
    if (in.kind == Incoming::Kind::Close) break;
    if (in.kind == Incoming::Kind::Streamed) {
      if (!co_await ServeStreamed(*env, c.stream, c.buffer, parser, c.peer, in.limit, c.ec)) break;
      continue;
    }
    Response response = co_await Dispatch(c, std::move(in.request), in.run_on);
    AfterAnswer next = co_await Answer(c, std::move(response), std::move(in.req));
    if (next == AfterAnswer::TakenOver) co_return;
    if (next == AfterAnswer::Close) break;
  }
  co_await CloseLingering(c);
}

}  // namespace

void StartSession(std::shared_ptr<const SessionEnv> env, tcp::socket socket) {
  auto ex = socket.get_executor();
  asio::co_spawn(ex, Session(std::move(env), std::move(socket)), asio::detached);
}

}  // namespace transport::serving
