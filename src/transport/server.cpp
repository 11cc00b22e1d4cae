#include "transport/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "transport/takeover.h"

namespace transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using BeastResponse = http::response<http::string_body>;

// How long the acceptor rests after running out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};

// The most connections taken from the backlog in one go after an accept.
constexpr size_t kBacklogBurst = 256;

// How long, and how much, a closing connection still reads and drops.
constexpr std::chrono::seconds kLinger{1};
constexpr size_t kMaxLinger = size_t{4} << 20;
// The piece of a streamed body or a file answer handled per hop to the pool.
constexpr size_t kStreamChunk = size_t{256} << 10;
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

BeastResponse ToBeast(Response&& in, unsigned version, bool keep_alive) {
  BeastResponse out{static_cast<http::status>(in.status), version};
  for (auto& [k, v] : in.headers) out.insert(k, v);
  out.body() = std::move(in.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

// A body of a shared text and a tail of the answer's own, written with the
// header in one gather write and never copied.
struct SharedTextBody {
  struct value_type {
    std::shared_ptr<const std::string> text;
    std::string tail;
  };
  static std::uint64_t size(const value_type& v) { return v.text->size() + v.tail.size(); }
  class writer {
   public:
    using const_buffers_type = std::array<asio::const_buffer, 2>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      return {{const_buffers_type{asio::buffer(*v_.text), asio::buffer(v_.tail)}, false}};
    }

   private:
    const value_type& v_;
    bool done_ = false;
  };
};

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

// What every session needs, shared by the sessions so that none of them keeps
// the acceptor (which belongs to another loop) alive.
struct SessionEnv {
  asio::thread_pool& blocking;
  // Storage routes and the pieces of their answers run here.
  asio::thread_pool& storage;
  const Router& router;
  const ServerOptions opts;
};

// Hops to the blocking pool and back around `fn`: the completion is bound
// to the pool, so the coroutine resumes on a pool thread, runs `fn` and
// returns to the connection's executor. Nothing touches the connection
// meanwhile.
template <typename Fn>
asio::awaitable<void> OnPool(asio::thread_pool& pool, Fn&& fn) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
  fn();
  co_await asio::post(home, asio::use_awaitable);
}

// Hands `work` to `runner` and completes, with what the work threw, on the
// executor of the waiting coroutine once the work has run.
template <typename Token>
auto AsyncRunOn(const WorkRunner& runner, std::function<void()> work, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr)>(
      [](auto handler, const WorkRunner& runner, std::function<void()> work) {
        using H = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        auto held = std::make_shared<std::optional<H>>(std::move(handler));
        runner([held, ex, work = std::move(work)] {
          std::exception_ptr failed;
          try {
            work();
          } catch (...) {
            failed = std::current_exception();
          }
          asio::post(ex, [held, failed]() mutable {
            H h = std::move(**held);
            held->reset();
            std::move(h)(failed);
          });
        });
      },
      token, std::cref(runner), std::move(work));
}

// Runs `fn` off the loop: on `runner` when there is one (a part's own
// threads), else on the blocking pool. Nothing touches the connection
// meanwhile; what `fn` throws comes back to the coroutine.
asio::awaitable<void> OffLoop(asio::thread_pool& pool, const WorkRunner& runner,
                              std::function<void()> fn) {
  if (!runner) {
    co_await OnPool(pool, fn);
    co_return;
  }
  co_await AsyncRunOn(runner, std::move(fn), asio::use_awaitable);
}

// Writes the header of an answer whose body follows in pieces: its status,
// its headers and the length the pieces promise.
asio::awaitable<void> WriteHead(const SessionEnv& env, beast::tcp_stream& stream,
                                const Response& response, uint64_t length, unsigned version,
                                bool keep_alive, error_code& ec) {
  http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
  for (auto& [k, v] : response.headers) head.insert(k, v);
  head.content_length(length);
  head.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> sr{head};
  stream.expires_after(env.opts.io_timeout);
  co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
}

// Writes an answer made of pieces: its header with the promised length, then
// each piece as it is made where the pieces say (their own threads or the
// pool), written under its own deadline. false when the connection cannot
// carry another request.
asio::awaitable<bool> WritePieces(const SessionEnv& env, beast::tcp_stream& stream,
                                  Response response, unsigned version, bool keep_alive,
                                  error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  ResponsePieces pieces = std::move(*response.pieces);
  co_await WriteHead(env, stream, response, pieces.size, version, keep_alive, ec);
  std::string piece;
  uint64_t sent = 0;
  bool more = true;
  while (!ec && more) {
    bool failed = false;
    co_await OffLoop(env.storage, pieces.runner, [&] {
      piece.clear();
      try {
        more = pieces.next(piece);
      } catch (const std::exception& e) {
        base::log::Error("http server: handler failed", {{"error", e.what()}});
        failed = true;
      }
    });
    // More than promised would be taken for the start of the next answer.
    if (failed || sent + piece.size() > pieces.size) break;
    if (!piece.empty()) {
      stream.expires_after(env.opts.io_timeout);
      co_await asio::async_write(stream, asio::buffer(piece), token);
      sent += piece.size();
    }
  }
  co_await OffLoop(env.storage, pieces.runner, [&] { pieces.next = nullptr; });
  co_return !ec && !more && sent == pieces.size && keep_alive;
}

// Writes the answer: a plain body at once, a file piece by piece (each piece
// read where the file says, its own threads or the pool, and written under
// its own deadline). false when the connection cannot carry another request.
asio::awaitable<bool> WriteAnswer(const SessionEnv& env, beast::tcp_stream& stream,
                                  Response response, unsigned version, bool keep_alive,
                                  error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  if (response.shared_body && !response.file) {
    http::response<SharedTextBody> out{static_cast<http::status>(response.status), version};
    for (auto& [k, v] : response.headers) out.insert(k, v);
    out.body().text = std::move(response.shared_body);
    out.body().tail = std::move(response.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    stream.expires_after(env.opts.io_timeout);
    co_await http::async_write(stream, out, token);
    co_return !ec && keep_alive;
  }
  if (response.pieces && !response.file) {
    co_return co_await WritePieces(env, stream, std::move(response), version, keep_alive, ec);
  }
  if (!response.file) {
    BeastResponse out = ToBeast(std::move(response), version, keep_alive);
    stream.expires_after(env.opts.io_timeout);
    co_await http::async_write(stream, out, token);
    co_return !ec && keep_alive;
  }
  ResponseFile file = std::move(*response.file);
  co_await WriteHead(env, stream, response, file.size, version, keep_alive, ec);
  std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(kStreamChunk, file.size)));
  uint64_t sent = 0;
  while (!ec && sent < file.size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), file.size - sent));
    ssize_t got = 0;
    co_await OffLoop(env.blocking, file.runner, [&] {
      do {
        got = ::pread(file.fd, chunk.data(), want, static_cast<off_t>(sent));
      } while (got < 0 && errno == EINTR);
    });
    // A file that shrank cannot give the length promised: the connection
    // ends short, which the client sees as a broken transfer.
    if (got <= 0) break;
    stream.expires_after(env.opts.io_timeout);
    co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<size_t>(got)), token);
    sent += static_cast<uint64_t>(got);
  }
  co_await OffLoop(env.blocking, file.runner, [&] { file.keep.reset(); });
  co_return !ec && sent == file.size && keep_alive;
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

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& accept_loop, LoopPicker next_loop, asio::thread_pool& blocking,
       asio::thread_pool& storage, const Router& r, ServerOptions o)
      : accept_loop(accept_loop),
        next_loop(std::move(next_loop)),
        env(std::make_shared<const SessionEnv>(SessionEnv{blocking, storage, r, o})),
        acceptor(accept_loop) {}

  asio::awaitable<void> Accept() {
    auto self = shared_from_this();
    asio::steady_timer pause(accept_loop);
    bool shortage = false;  // out of descriptors since the last accepted connection
    size_t refused = 0;     // connections refused in the current shortage
    while (acceptor.is_open()) {
      error_code ec;
      // The socket is made on its loop's executor, so every completion of the
      // connection happens there; one thread runs that loop, which keeps the
      // session serial without a lock.
      tcp::socket socket = co_await acceptor.async_accept(
          next_loop().get_executor(), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (!OutOfResources(ec)) {
          // A connection that went away before it was taken, and the like.
          base::log::Debug("http server: accept failed", {{"error", ec.message()}});
          continue;
        }
        // No descriptor (or memory) for the connection: it would wait in
        // the backlog while every retry failed at once. It is refused
        // instead, once per episode in the log, and the loop pauses before
        // it tries again, so a shortage costs neither a core nor the disk.
        if (!shortage) {
          base::log::Warn("http server: out of descriptors, refusing connections",
                          {{"error", ec.message()}});
          shortage = true;
        }
        refused += RefusePending();
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (!HoldSpare()) {
        // Still no descriptor to spare: this connection gives up its own
        // for it and is refused, as the rest of the backlog would be, so
        // that those behind it are refused at once rather than left waiting
        // until descriptors come back.
        socket.close(ec);
        HoldSpare();
        refused++;
        continue;
      }
      if (shortage) {
        base::log::Info("http server: accepting connections again", {{"refused", refused}});
        shortage = false;
        refused = 0;
      }
      asio::co_spawn(socket.get_executor(), Session(env, std::move(socket)), asio::detached);
      // The rest of a burst is taken at once: accepted one per round of a
      // loop that also serves connections, the last of a few hundred
      // connections opened together waited seconds for its first answer.
      TakeBacklog();
    }
  }

  // Accepts what waits in the backlog now, up to a bound, without waiting;
  // a failure is left for the next asynchronous accept to meet and handle.
  // Each connection's loop is picked once it is there, so the loops still
  // take turns.
  void TakeBacklog() {
    for (size_t i = 0; i < kBacklogBurst && acceptor.is_open(); i++) {
      int fd;
      do {
        fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) return;
      if (!HoldSpare()) {
        // As in Accept: the connection's descriptor becomes the spare.
        ::close(fd);
        HoldSpare();
        return;
      }
      error_code ec;
      tcp::socket socket(next_loop().get_executor());
      if (socket.assign(protocol, fd, ec); ec) {
        // Its loop could not watch it (out of memory or watch slots).
        ::close(fd);
        base::log::Debug("http server: accept failed", {{"error", ec.message()}});
        return;
      }
      asio::co_spawn(socket.get_executor(), Session(env, std::move(socket)), asio::detached);
    }
  }

  static bool OutOfResources(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
  }

  // Whether the spare descriptor is held, opening it again when a refusal
  // lost it: another thread (a stream's start, a database file) may take the
  // descriptor a refusal frees before the refusal's accept does.
  bool HoldSpare() {
    if (spare < 0) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return spare >= 0;
  }

  // Refuses the connections waiting in the backlog, using the spare
  // descriptor for each in turn; how many were refused. A refused
  // connection is shut down and its descriptor kept as the next spare, so
  // no other thread can take it in between.
  size_t RefusePending() {
    size_t n = 0;
    HoldSpare();
    while (spare >= 0) {
      ::close(spare);
      spare = -1;
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        HoldSpare();
        break;
      }
      ::shutdown(fd, SHUT_RDWR);
      spare = fd;
      n++;
    }
    return n;
  }

  asio::io_context& accept_loop;
  const LoopPicker next_loop;  // called on accept_loop only
  const std::shared_ptr<const SessionEnv> env;
  tcp::acceptor acceptor;
  tcp protocol = tcp::v4();  // the acceptor's, set by Listen
  std::atomic<uint16_t> port{0};
  // Held in reserve to refuse connections once descriptors run out (/dev/null,
  // or the last refused connection, shut down); used on accept_loop only.
  int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  ~Impl() {
    if (spare >= 0) ::close(spare);
  }
};

Server::Server(asio::io_context& accept_loop, LoopPicker next_loop, asio::thread_pool& blocking,
               const Router& router, ServerOptions o, asio::thread_pool* storage)
    : impl_(std::make_shared<Impl>(accept_loop, std::move(next_loop), blocking,
                                   storage ? *storage : blocking, router, o)) {}

Server::~Server() { Close(); }

base::Error Server::Listen(std::string_view address, uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address(std::string(address), ec);
  if (ec) return base::Errorf("listen: invalid address {}: {}", address, ec.message());
  tcp::endpoint ep(addr, port);
  auto& a = impl_->acceptor;
  impl_->protocol = ep.protocol();
  if (a.open(ep.protocol(), ec); ec) return base::Errorf("listen: {}", ec.message());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (a.bind(ep, ec); ec) return base::Errorf("listen tcp {}:{}: {}", address, port, ec.message());
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return base::Errorf("listen tcp {}:{}: {}", address, port, ec.message());
  }
  // Refusing connections takes them straight from the socket: it must
  // never block.
  if (a.non_blocking(true, ec); ec) return base::Errorf("listen: {}", ec.message());
  impl_->port = a.local_endpoint().port();
  asio::co_spawn(impl_->accept_loop, impl_->Accept(), asio::detached);
  return {};
}

uint16_t Server::Port() const { return impl_->port; }

void Server::Close() {
  auto impl = impl_;
  asio::post(impl->accept_loop, [impl] {
    error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace transport
