#include "transport/acceptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string>
#include <utility>

#include "base/log.h"
#include "ffrule/runtime/runtime.h"

namespace transport::serving {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long the acceptor rests after running out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};

// The most connections taken from the backlog in one go after an accept.
constexpr size_t kBacklogBurst = 256;

// Whether an accept failed for want of descriptors or memory.
bool OutOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

Acceptor::Acceptor(asio::io_context& accept_loop, base::LoopPicker next_loop,
                   std::shared_ptr<const SessionEnv> env)
    : accept_loop_(accept_loop),
      next_loop_(std::move(next_loop)),
      env_(std::move(env)),
      acceptor_(accept_loop),
      spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

Acceptor::~Acceptor() {
  if (spare_ >= 0) ::close(spare_);
}

base::Error Acceptor::Listen(std::string_view address, uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address(std::string(address), ec);
  if (ec) return base::Errorf("listen: invalid address {}: {}", address, ec.message());
  tcp::endpoint ep(addr, port);
  auto& a = acceptor_;
  protocol_ = ep.protocol();
  if (a.open(ep.protocol(), ec); ec) return base::Errorf("listen: {}", ec.message());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (a.bind(ep, ec); ec) return base::Errorf("listen tcp {}:{}: {}", address, port, ec.message());
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return base::Errorf("listen tcp {}:{}: {}", address, port, ec.message());
  }
  // Refusing connections takes them straight from the socket: it must
  // never block.
  if (a.non_blocking(true, ec); ec) return base::Errorf("listen: {}", ec.message());
  port_ = a.local_endpoint().port();
  asio::co_spawn(accept_loop_, Accept(), asio::detached);
  return {};
}

void Acceptor::Close() {
  auto self = shared_from_this();
  asio::post(accept_loop_, [self] {
    FFV_LOOP_ONLY(self->accept_loop_);
    error_code ec;
    self->acceptor_.close(ec);
  });
}

asio::awaitable<void> Acceptor::Accept() {
  FFV_LOOP_ONLY(accept_loop_);
  auto self = shared_from_this();
  asio::steady_timer pause(accept_loop_);
  bool shortage = false;  // out of descriptors since the last accepted connection
  size_t refused = 0;     // connections refused in the current shortage
  while (acceptor_.is_open()) {
    error_code ec;
    // The socket is made on its loop's executor, so every completion of the
    // connection happens there; one thread runs that loop, which keeps the
    // session serial without a lock.
    tcp::socket socket = co_await acceptor_.async_accept(
        next_loop_().get_executor(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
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
    StartSession(env_, std::move(socket));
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
void Acceptor::TakeBacklog() {
  FFV_LOOP_ONLY(accept_loop_);
  for (size_t i = 0; i < kBacklogBurst && acceptor_.is_open(); i++) {
    int fd;
    do {
      fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    if (!HoldSpare()) {
      // As in Accept: the connection's descriptor becomes the spare.
      ::close(fd);
      HoldSpare();
      return;
    }
    error_code ec;
    tcp::socket socket(next_loop_().get_executor());
    if (socket.assign(protocol_, fd, ec); ec) {
      // Its loop could not watch it (out of memory or watch slots).
      ::close(fd);
      base::log::Debug("http server: accept failed", {{"error", ec.message()}});
      return;
    }
    StartSession(env_, std::move(socket));
  }
}

// Whether the spare descriptor is held, opening it again when a refusal
// lost it: another thread (a stream's start, a database file) may take the
// descriptor a refusal frees before the refusal's accept does.
bool Acceptor::HoldSpare() {
  FFV_LOOP_ONLY(accept_loop_);
  if (spare_ < 0) spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return spare_ >= 0;
}

// Refuses the connections waiting in the backlog, using the spare
// descriptor for each in turn; how many were refused. A refused
// connection is shut down and its descriptor kept as the next spare, so
// no other thread can take it in between.
size_t Acceptor::RefusePending() {
  FFV_LOOP_ONLY(accept_loop_);
  size_t n = 0;
  HoldSpare();
  while (spare_ >= 0) {
    ::close(spare_);
    spare_ = -1;
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      HoldSpare();
      break;
    }
    ::shutdown(fd, SHUT_RDWR);
    spare_ = fd;
    n++;
  }
  return n;
}

}  // namespace transport::serving
