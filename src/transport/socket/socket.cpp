#include "transport/socket/socket.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <deque>

#include "base/clock.h"
#include "base/log.h"
#include "socket_mgmt/socket_mgmt.h"
#include "transport/middleware/middleware.h"
#include "transport/takeover.h"

namespace transport::socket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// Whether the comma-separated header value holds `token` (any case).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view t = value.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (beast::iequals(t, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool EndOfConnection(const error_code& ec) {
  return ec == websocket::error::closed || ec == beast::http::error::end_of_stream ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

using socket_mgmt::Message;

// The largest message a client may send.
constexpr size_t kReadMessageMax = size_t{64} << 10;

// After its close frame the service reads and drops what the client still
// sends while it keeps sending (a pause of kCloseDrainIdle ends it), for at
// most kCloseDrainTime and kCloseDrainMax bytes in all: enough for a client
// on a slow link or a loaded host to finish writing a refused message of some
// tens of MB and then read the close frame, not enough for a client to hold
// the connection.
constexpr std::chrono::seconds kCloseDrainIdle{2};
constexpr std::chrono::seconds kCloseDrainTime{15};
constexpr uint64_t kCloseDrainMax = uint64_t{64} << 20;
// The piece read at a time while draining.
constexpr size_t kCloseDrainChunk = size_t{16} << 10;

// The TCP connection under a client's WebSocket stream. It is the plain
// stream with two changes: it notes when a write last took bytes, and how
// the connection ends after the close frame (found by the WebSocket layer
// through async_teardown below). Used on the connection's loop only, like
// the stream it holds.
class DrainingSocket {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit DrainingSocket(beast::tcp_stream stream) : next_(std::move(stream)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, size_t)>(
        [this, buffers, started = false](auto& self, error_code ec = {}, size_t n = 0) mutable {
          if (!started) {
            started = true;
            next_.async_write_some(buffers, std::move(self));
            return;
          }
          if (n > 0) written_at_ = base::Clock::System()->Now();
          self.complete(ec, n);
        },
        token, next_);
  }

  // The last time a write took bytes, or the time a wait began (MarkWritten).
  // The stall is watched by the socket's own steady timer, so these are read
  // on the system's clock too.
  base::Clock::TimePoint WrittenAt() const { return written_at_; }
  void MarkWritten() { written_at_ = base::Clock::System()->Now(); }

 private:
  beast::tcp_stream next_;
  base::Clock::TimePoint written_at_{};
};

// Ends a connection whose close frame is sent: our side stops sending, what
// the client still sends is read into one small buffer and dropped until it
// ends its side or the drain limits are reached, then the socket is closed.
// Closing with unread data would make the kernel answer with a reset, which
// can overtake the close frame: a client still writing a refused message
// then sees "broken pipe" instead of 1009. Beast's own teardown for TCP
// stops after the first read.
class CloseDrain : asio::coroutine {
 public:
  CloseDrain(DrainingSocket& socket, beast::role_type role)
      : stream_(socket.next_layer()),
        role_(role),
        chunk_(std::make_unique<std::array<char, kCloseDrainChunk>>()) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}, size_t n = 0) {
    error_code ignored;
    BOOST_ASIO_CORO_REENTER(*this) {
      // A failed shutdown means a connection already gone: the read below
      // fails on it too.
      if (role_ == beast::role_type::server)
        stream_.socket().shutdown(asio::socket_base::shutdown_send, ignored);
      // The stream closes the socket itself when a read's time is up. Its
      // timer runs on the system's steady clock, so the drain's end is
      // counted on the system's clock too.
      end_ = clock_.Now() + kCloseDrainTime;
      do {
        stream_.expires_after(
            std::min<base::Clock::TimePoint::duration>(kCloseDrainIdle, end_ - clock_.Now()));
        BOOST_ASIO_CORO_YIELD stream_.async_read_some(asio::buffer(*chunk_), std::move(self));
        drained_ += n;
      } while (!ec && drained_ < kCloseDrainMax && clock_.Now() < end_);
      // Reaching a limit ends the connection as planned.
      if (ec == asio::error::eof || ec == beast::error::timeout) ec = {};
      if (role_ == beast::role_type::client)
        stream_.socket().shutdown(asio::socket_base::shutdown_send, ignored);
      stream_.socket().close(ignored);
      self.complete(ec);
    }
  }

 private:
  beast::tcp_stream& stream_;
  beast::role_type role_;
  std::unique_ptr<std::array<char, kCloseDrainChunk>> chunk_;  // the dropped bytes land here
  uint64_t drained_ = 0;
  const base::Clock& clock_ = *base::Clock::System();
  base::Clock::TimePoint end_;  // the drain ends by then whatever comes
};

// The WebSocket layer's hook for the end of a connection, found by
// argument-dependent lookup. There is no blocking teardown: nothing here may
// block a loop thread, so a blocking close does not compile.
template <class Handler>
void async_teardown(beast::role_type role, DrainingSocket& socket, Handler&& handler) {
  asio::async_compose<Handler, void(error_code)>(CloseDrain(socket, role), handler,
                                                 socket.next_layer());
}

// One connected client. Its reader, its writer and everything they share
// run on the loop its connection was served on, whose one thread runs them
// in turn; Deliver is called on producers' threads and posts the message to
// that loop.
class WsClient : public std::enable_shared_from_this<WsClient>, public socket_mgmt::Subscriber {
 public:
  WsClient(beast::tcp_stream stream, std::weak_ptr<socket_mgmt::SubscriberSet> set,
           const config::Credentials* creds, middleware::WsAdmission admission, HubTimings timings)
      : set_(std::move(set)),
        creds_(creds),
        admission_(admission),
        timings_(timings),
        backlog_(kClientQueueCapacity,
                 "websocket server: client's queue is full, dropping message"),
        ws_(std::move(stream)),
        signal_(ws_.get_executor()),
        stall_(ws_.get_executor()),
        expiry_(ws_.get_executor()) {}

  auto Executor() { return ws_.get_executor(); }

  // Any thread: the message is posted to the client's loop, after the
  // messages posted before it.
  void Deliver(const Message& m) override {
    backlog_.Add();
    asio::post(ws_.get_executor(), [self = shared_from_this(), m] { self->Take(m); });
  }
  size_t Waiting() const override { return backlog_.Size(); }

  asio::awaitable<void> Run(beast::http::request<beast::http::string_body> req) {
    auto self = shared_from_this();
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    beast::get_lowest_layer(ws_).expires_never();
    // A connection lasts until a close frame, the end of the stream or an
    // error: a client that only reads keeps its feed, however long it stays
    // silent.
    websocket::stream_base::timeout no_limits{};
    no_limits.handshake_timeout = websocket::stream_base::none();
    no_limits.idle_timeout = websocket::stream_base::none();
    no_limits.keep_alive_pings = false;
    ws_.set_option(no_limits);
    // Clients send nothing the service uses: a longer message is refused
    // with "message too big" (close code 1009) before its payload is read.
    ws_.read_message_max(kReadMessageMax);
    co_await ws_.async_accept(req, token);
    if (ec) {
      base::log::Debug("websocket upgrade failed", {{"error", ec.message()}});
      co_return;
    }
    base::log::Info("New WebSocket connection established");
    if (!Admitted()) co_return;
    newClient();
    watchExpiry();
    co_await wsLoop();
    close();
  }

 private:
  // On the loop: joins the set and starts the writer.
  void newClient() {
    auto set = set_.lock();
    if (set && set->Join(shared_from_this())) joined_ = true;
    asio::co_spawn(ws_.get_executor(), writeLoop(), asio::detached);
  }

  // On the loop: leaves the set, closes the queue and the connection; later
  // calls do nothing. The writer still tries what its queue holds.
  void close() {
    if (closed_) return;
    closed_ = true;
    if (joined_) {
      if (auto set = set_.lock()) set->Leave(this);
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->signal_.cancel();
      self->stall_.cancel();
      self->expiry_.cancel();
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

  // On the loop, for each message delivered, in the order posted.
  void Take(const Message& m) {
    if (closed_) return;
    // The drops the backlog asked for take the oldest: the front of the
    // queue, then this message when the queue is empty.
    while (backlog_.DropOldest()) {
      if (send_.empty()) return;
      send_.pop_front();
    }
    if (!Admitted()) return close();
    send_.push_back(m);
    // Wakes the writer when it waits for a message (nothing happens while
    // it writes: it looks at the queue when the write is done).
    if (send_.size() == 1) signal_.cancel();
  }

  // Reads and discards everything the client sends; Beast answers pings and
  // a close frame by itself.
  asio::awaitable<void> wsLoop() {
    beast::flat_buffer buf;
    error_code ec;
    while (true) {
      co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!EndOfConnection(ec))
          base::log::Error("ws server: failed to read frame", {{"error", ec.message()}});
        co_return;
      }
      buf.consume(buf.size());
    }
  }

  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    error_code ec;
    while (true) {
      if (send_.empty()) {
        if (closed_) break;
        // The check and the wait happen within one turn of the loop, so a
        // message taken meanwhile cannot come between them.
        signal_.expires_at(asio::steady_timer::time_point::max());
        co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      Message m = std::move(send_.front());
      send_.pop_front();
      backlog_.Release();
      if (!Admitted()) break;
      if (auto err = co_await sendToConnection(*m)) {
        if (!stalled_) base::log::Error("send to client failed", {{"error", err.message()}});
        break;
      }
    }
    close();
  }

  asio::awaitable<error_code> sendToConnection(const std::string& m) {
    error_code ec;
    ws_.text(true);
    // The time without progress counts from the start of the message: an
    // idle client has nothing to take.
    writing_ = true;
    ws_.next_layer().MarkWritten();
    watchStall(timings_.write_stall);
    co_await ws_.async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
    writing_ = false;
    stall_.cancel();
    co_return ec;
  }

  // Checks after `after` whether the message under way has made progress
  // within the limit, and closes the client when it has not.
  void watchStall(std::chrono::steady_clock::duration after) {
    stall_.expires_after(after);
    stall_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || !self->writing_) return;
      auto idle = base::Clock::System()->Now() - self->ws_.next_layer().WrittenAt();
      if (idle < self->timings_.write_stall)
        return self->watchStall(self->timings_.write_stall - idle);
      self->stalled_ = true;
      base::log::Warn(
          "websocket server: client takes no data, closing connection",
          {{"seconds", std::chrono::duration_cast<std::chrono::seconds>(idle).count()}});
      // A reset, not a close behind a FIN: the peer keeps its window shut,
      // so what the kernel holds for it would otherwise stay there, the
      // socket lingering in FIN-WAIT for minutes.
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().set_option(asio::socket_base::linger(true, 0),
                                                             ignored);
      self->close();
    });
  }

  // Whether the credential that admitted the client still does: the API
  // key unchanged, the token not expired and its login unchanged. Without credentials to watch,
  // always. Cheap enough for every message: an atomic read or the clock.
  bool Admitted() const {
    if (!creds_) return true;
    if (admission_.api_key_changes && creds_->APIKeyChanges() != *admission_.api_key_changes) {
      base::log::Debug("websocket server: the API key changed, closing connection");
      return false;
    }
    if (admission_.expires_at && !(*admission_.expires_at > WallSeconds())) {
      base::log::Debug("websocket server: the token expired, closing connection");
      return false;
    }
    if (admission_.login_changes && creds_->LoginChanges() != *admission_.login_changes) {
      base::log::Debug("websocket server: the login changed, closing connection");
      return false;
    }
    return true;
  }
  static double WallSeconds() {
    using namespace std::chrono;
    return duration<double>(base::Clock::System()->Wall().time_since_epoch()).count();
  }

  // Closes a client admitted by a token when the token expires, whether or
  // not a message comes.
  void watchExpiry() {
    if (!creds_ || !admission_.expires_at) return;
    auto left = std::chrono::duration<double>(*admission_.expires_at - WallSeconds());
    expiry_.expires_after(std::chrono::ceil<std::chrono::milliseconds>(left));
    expiry_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      if (self->Admitted()) return self->watchExpiry();  // the clock was early
      self->close();
    });
  }

  // Constant after construction
  const std::weak_ptr<socket_mgmt::SubscriberSet> set_;  // joined and left by the client
  const config::Credentials* const creds_;               // null: no credential to watch
  const middleware::WsAdmission admission_;
  const HubTimings timings_;
  // What producers have posted and the loop not yet taken; safe from any thread.
  socket_mgmt::Backlog backlog_;
  // State below is the loop's: the connection, the writer's wake, the queue,
  // the check of a message under way, whether one is (writing_), whether
  // the client was closed for taking nothing (stalled_).
  websocket::stream<DrainingSocket> ws_;
  asio::steady_timer signal_;  // cancelled to wake the writer
  asio::steady_timer stall_;
  asio::steady_timer expiry_;  // the token's end
  std::deque<Message> send_;
  bool writing_ = false;
  bool stalled_ = false;
  bool joined_ = false;
  bool closed_ = false;
};

}  // namespace

Hub::Hub(socket_mgmt::PushQueue& queue, HubTimings timings) : queue_(queue), timings_(timings) {}

void Hub::Stop() { queue_.Subscribers()->Close(); }

void WsRouter(Router& r, Hub& hub, const config::Credentials& creds) {
  r.Use(middleware::Check(middleware::WsAuthMiddleware, creds));
  // On the loop: the takeover hands the connection to the client on the
  // connection's own loop, and the checks are cheap.
  r.Handle(
      "", "/",
      [&hub, &creds](const Request& req, Response& res) {
        // The check let it through; what admitted it is taken again with
        // what bounds it, and one that changed meanwhile is refused as the
        // check refuses it.
        middleware::WsAdmission a = middleware::WsAdmitted(creds, req);
        if (a.refusal) return WritePlainError(res, a.refusal, 401);
        hub.wsH(req, res, &creds, a);
      },
      RunOn::Loop);
}

void Hub::wsH(const Request& req, Response& res, const config::Credentials* creds,
              middleware::WsAdmission admission) {
  const char* fault = nullptr;
  if (req.method != "GET") {
    fault = "websocket: the handshake needs the method GET";
  } else if (!HasToken(req.Header("Connection"), "upgrade")) {
    fault =
        "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
        "'Connection' header";
  } else if (!HasToken(req.Header("Upgrade"), "websocket")) {
    fault =
        "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
        "'Upgrade' header";
  } else if (req.Header("Sec-WebSocket-Version") != "13") {
    fault = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  } else if (req.Header("Sec-WebSocket-Key").empty()) {
    fault = "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank";
  }
  if (fault) return WritePlainError(res, fault, 400);
  res.status = 101;
  res.takeover = [set = std::weak_ptr<socket_mgmt::SubscriberSet>(queue_.Subscribers()), creds,
                  admission, timings = timings_](Takeover& t) {
    auto c = std::make_shared<WsClient>(std::move(t.stream), set, creds, admission, timings);
    asio::co_spawn(c->Executor(), c->Run(std::move(t.request)), asio::detached);
  };
}

size_t Hub::ClientCount() const { return queue_.Subscribers()->Size(); }

}  // namespace transport::socket
