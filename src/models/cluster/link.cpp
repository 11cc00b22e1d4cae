// The link task as a coroutine on its loop, with Beast's WebSocket client
// over a tcp_stream whose expiry carries the dial, handshake and idle
// limits, and a guard timer that carries the idle limit over the closing
// of a failed read (see GuardClosing).
#include "models/cluster/link.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"
#include "base/loop_check.h"
#include "socket_mgmt/merge.h"

namespace models::cluster {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = base::Clock;
using Ws = websocket::stream<beast::tcp_stream>;
using morvo_claster::Server;
using ServerCheck = ffrule::storage::ProcessTable::ServerCheck;

class LinkTask : public Link, public std::enable_shared_from_this<LinkTask> {
 public:
  LinkTask(asio::io_context& loop, LinkEnv env, std::shared_ptr<const Server> server,
           std::function<void()> ended)
      : loop_(loop),
        env_(std::move(env)),
        server_(std::move(server)),
        ended_(std::move(ended)),
        wake_(loop),
        guard_(loop) {}

  // The task starts from the loop's queue, so that `ended` never runs
  // inside Start.
  void Begin() {
    asio::post(loop_, [self = shared_from_this()] {
      asio::co_spawn(self->loop_, Run(self), [self](std::exception_ptr e) {
        FFV_LOOP_ONLY(self->loop_);
        if (e) {
          base::log::Error("server link ended by an internal error",
                           {{"server", self->server_->Name}});
        }
        self->ws_.reset();
        self->finished_ = true;
        if (self->ended_) self->ended_();
      });
    });
  }

  void Cancel() {
    cancelled_ = true;
    asio::post(loop_, [self = shared_from_this()] {
      FFV_LOOP_ONLY(self->loop_);
      self->wake_.cancel();
      self->guard_.cancel();
      self->converge_later_.reset();
      if (self->ws_) beast::get_lowest_layer(*self->ws_).cancel();
    });
  }

 private:
  // Wakes a Pause from any thread.
  void Wake() {
    asio::post(loop_, [self = shared_from_this()] {
      FFV_LOOP_ONLY(self->loop_);
      self->woken_ = true;
      self->wake_.cancel();
    });
  }

  // Waits until Wake (when `until_woken`), the time passes or the link is
  // cancelled. woken_ must have been cleared before whatever wakes it began.
  // The time is counted on the link's clock, whose timer ends the wait;
  // a timer of an earlier pause that fires late ends nothing.
  asio::awaitable<void> Pause(Clock::TimePoint::duration d, bool until_woken) {
    FFV_LOOP_ONLY(loop_);
    if (cancelled_ || (until_woken && woken_)) co_return;
    error_code ec;
    const uint64_t pause = ++pauses_;
    wake_.expires_at(asio::steady_timer::time_point::max());
    auto due = env_.clock->After(loop_, d, [self = shared_from_this(), pause](bool due) {
      FFV_LOOP_ONLY(self->loop_);
      if (due && self->pauses_ == pause) self->wake_.cancel();
    });
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // The child answered a call while it was owed a check (any thread).
  void Reachable() {
    asio::post(loop_, [self = shared_from_this()] { self->MaybeConverge(); });
  }

  // A check is sent when it has something to keep, or when a failed call
  // left the child owed one (then also with an empty list: the child's
  // streams that this instance stopped meanwhile are to go). A command that
  // could not be built holds it back: the child may still run that stream.
  static bool Checkable(const ServerCheck& check, bool owed) {
    return !check.incomplete && (owed || !check.commands.empty());
  }

  // After the check (`answered`: the child took it): the inactive streams'
  // runs are gone from the child, so their pairs and reported records go
  // too (a push the child sent before the check cannot bring them back),
  // and the active ones are started again there.
  void AfterCheck(const ServerCheck& check, bool answered) {
    FFV_LOOP_ONLY(loop_);
    converging_ = false;
    if (cancelled_ || finished_) return;
    if (answered) {
      for (const auto& p : check.inactive) {
        if (p->IsActive()) continue;
        env_.registry->DeleteProcessPair(p->ProcessID());
        env_.table->UnSetRemoteDisplayProcess(p->ProcessID());
        p->ForgetRunOnServer();
      }
    }
    env_.table->StartAgainOnServer(check);
  }

  // While the link is up, the first proof that a child owed a check is
  // reachable (a push, or a call that succeeded) brings the check and the
  // starts that make it run what this instance shows. One at a time, at
  // most one per redial pause: a child that keeps failing is not asked in
  // a hot loop; a proof that comes sooner is taken up when the pause ends.
  void MaybeConverge() {
    FFV_LOOP_ONLY(loop_);
    if (cancelled_ || finished_ || !up_ || converging_) return;
    if (!env_.registry->CheckOwed(server_->Id)) return;
    const auto now = env_.clock->Now();
    if (const auto next = last_converge_ + env_.timings.redial; now < next) {
      if (!converge_pending_) {
        converge_pending_ = true;
        std::weak_ptr<LinkTask> weak = shared_from_this();
        converge_later_ = env_.clock->At(loop_, next, [weak](bool due) {
          auto self = weak.lock();
          if (!self) return;
          FFV_LOOP_ONLY(self->loop_);
          self->converge_pending_ = false;
          // From the loop's queue: the timer is not replaced while it reports.
          if (due) self->Reachable();
        });
      }
      return;
    }
    if (!env_.registry->TakeCheck(server_->Id)) return;
    converging_ = true;
    last_converge_ = now;
    auto check = std::make_shared<const ServerCheck>(env_.table->GatherServerCheck(server_->Id));
    if (!Checkable(*check, true)) return AfterCheck(*check, false);
    env_.registry->CheckAliveProcess(
        server_->Id, check->commands, [self = shared_from_this(), check](base::Error e) {
          asio::post(self->loop_,
                     [self, check, answered = !e] { self->AfterCheck(*check, answered); });
        });
  }

  void MarkDown() {
    FFV_LOOP_ONLY(loop_);
    env_.table->ForgetServer(server_->Id);
    env_.registry->SetDown(server_);
  }

  // One dial: resolve, connect, handshake. The error text, or none.
  asio::awaitable<std::string> Dial() {
    FFV_LOOP_ONLY(loop_);
    // The dial's limits are kept by the stream's own timers, which run on
    // the system's steady clock: its start is read on the system's clock.
    const auto start = base::Clock::System()->Now();
    const auto& t = env_.timings;
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    std::vector<tcp::endpoint> endpoints;
    if (auto addr = asio::ip::make_address(server_->IP, ec); !ec) {
      endpoints.emplace_back(addr, static_cast<uint16_t>(server_->Port));
    } else {
      tcp::resolver resolver(loop_);
      asio::steady_timer guard(loop_, t.connect);
      guard.async_wait([&resolver](const error_code& e) {
        if (!e) resolver.cancel();
      });
      auto results =
          co_await resolver.async_resolve(server_->IP, std::to_string(server_->Port), token);
      guard.cancel();
      if (ec) co_return fmt::format("lookup {}: {}", server_->IP, ec.message());
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    if (cancelled_) co_return "context canceled";
    ws_ = std::make_unique<Ws>(loop_);
    auto& stream = beast::get_lowest_layer(*ws_);
    stream.expires_at(std::min(start + t.connect, start + t.handshake));
    co_await stream.async_connect(endpoints, token);
    if (ec) {
      if (ec == beast::error::timeout) {
        co_return fmt::format("dial tcp {}:{}: i/o timeout", server_->IP, server_->Port);
      }
      co_return fmt::format("dial tcp {}:{}: {}", server_->IP, server_->Port,
                            cancelled_ ? "context canceled" : ec.message());
    }
    // A cancel that came while no operation was pending on the socket (as
    // an operation completed, or between the handshake's own steps) cancelled
    // nothing: the flag is looked at after each step, or the link would read
    // on until the idle limit.
    if (cancelled_) co_return "context canceled";
    stream.expires_at(start + t.handshake);
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    ws_->set_option(websocket::stream_base::decorator(
        [key = server_->APIKey](websocket::request_type& req) { req.set("X-API-Key", key); }));
    ws_->read_message_max(kMaxLinkMessage);
    co_await ws_->async_handshake(fmt::format("{}:{}", server_->IP, server_->Port), "/ws", token);
    if (ec) {
      if (cancelled_) co_return "context canceled";
      if (ec == beast::error::timeout) co_return "websocket: handshake timed out";
      co_return fmt::format("websocket: {}", ec.message());
    }
    if (cancelled_) co_return "context canceled";
    stream.expires_never();
    co_return "";
  }

  // Dials until connected, cancelled, or refused for lack of a key; at
  // link-up, before reading begins, the child is asked to check the
  // commands of the streams placed there (also with none to keep when a
  // failed call left it owed a check), and then those streams are started
  // again.
  asio::awaitable<bool> Connect() {
    FFV_LOOP_ONLY(loop_);
    const std::string url = server_->GetWSUrl();
    if (server_->APIKey.empty()) {
      base::log::Error("no credentials provided for server", {{"server", server_->Name}});
      co_return false;
    }
    while (true) {
      if (cancelled_) {
        base::log::Debug("context canceled, stopping connection attempts");
        co_return false;
      }
      std::string err = co_await Dial();
      if (err.empty()) {
        base::log::Info("connected to server", {{"server", server_->Name}, {"url", url}});
        connected_at_ = env_.clock->Now();
        std::weak_ptr<LinkTask> weak = shared_from_this();
        env_.registry->WatchReachable(server_->Id, [weak] {
          if (auto self = weak.lock()) self->Reachable();
        });
        // The mark is taken first: a call that fails after the gathering
        // leaves it for the next proof.
        const bool owed = env_.registry->TakeCheck(server_->Id);
        auto check = std::make_shared<const ServerCheck>(env_.table->SetAliveServer(server_->Id));
        converging_ = true;
        last_converge_ = connected_at_;
        bool answered = false;
        if (Checkable(*check, owed)) {
          auto outcome = std::make_shared<std::atomic<bool>>(false);
          woken_ = false;
          env_.registry->CheckAliveProcess(server_->Id, check->commands,
                                           [self = shared_from_this(), outcome](base::Error e) {
                                             *outcome = !e;
                                             self->Wake();
                                           });
          co_await Pause(Clock::TimePoint::duration::max() / 2, true);
          if (cancelled_) {
            converging_ = false;
            co_return false;
          }
          answered = *outcome;
        }
        AfterCheck(*check, answered);
        up_ = true;
        co_return true;
      }
      ws_.reset();
      MarkDown();
      base::log::Warn("failed to connect to server",
                      {{"server", server_->Name}, {"url", url}, {"error", err}});
      co_await Pause(env_.timings.redial, false);
      if (cancelled_) co_return false;
    }
  }

  // A read that fails the connection (a message over the limit, a bad
  // frame, a close from the child) first closes it: Beast sends its close
  // frame and then reads on until the child has closed too, on the bare
  // socket, where the stream's expiry does not reach. A child that then
  // neither writes nor closes would hold the read, and the link, for ever.
  // So the read, its closing included, ends by the idle limit: once it is
  // past and the stream is closing, its receiving side is shut, the closing
  // ends at once, and the read fails with the error that began it.
  void GuardClosing() {
    FFV_LOOP_ONLY(loop_);
    guard_.expires_after(env_.timings.idle);
    guard_.async_wait([self = shared_from_this()](const error_code& e) {
      FFV_LOOP_ONLY(self->loop_);
      if (e || !self->ws_ || self->ws_->is_open()) return;
      error_code ignored;
      beast::get_lowest_layer(*self->ws_).socket().shutdown(tcp::socket::shutdown_receive, ignored);
    });
  }

  static asio::awaitable<void> Run(std::shared_ptr<LinkTask> self) { co_await self->Loop(); }

  asio::awaitable<void> Loop() {
    FFV_LOOP_ONLY(loop_);
    if (!co_await Connect()) co_return;
    socket_mgmt::MergeTargets targets{*env_.registry, *env_.table, env_.channel.get()};
    beast::flat_buffer buffer;
    error_code ec;
    while (!cancelled_) {
      if (!ws_) {
        if (!co_await Connect()) co_return;
      }
      auto& stream = beast::get_lowest_layer(*ws_);
      stream.expires_after(env_.timings.idle);
      GuardClosing();
      buffer.clear();
      co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      guard_.cancel();
      // A cancelled link ends at once and merges nothing more.
      if (cancelled_) co_return;
      if (ec) {
        up_ = false;
        MarkDown();
        std::string why =
            ec == beast::error::timeout
                ? fmt::format("no message within {} s", env_.timings.idle.count() / 1000)
                : std::string(ec.message());
        base::log::Warn("failed to read message from server",
                        {{"server", server_->Name}, {"error", why}});
        error_code ignored;
        stream.socket().close(ignored);
        ws_.reset();
        // Whatever the failed message grew the buffer to is given back.
        buffer = beast::flat_buffer();
        // Redial at once only after a connection that lasted.
        auto lasted = env_.clock->Now() - connected_at_;
        if (lasted < env_.timings.redial) co_await Pause(env_.timings.redial - lasted, false);
        continue;
      }
      stream.expires_never();
      bool full = false;
      if (ws_->got_text()) {
        std::string_view message(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (auto err = socket_mgmt::ProcessSoketData(targets, server_->Id, message, full)) {
          base::log::Warn("Error parsing socket data", {{"error", err.Text()}});
        }
      }
      // A push proves the child reachable.
      MaybeConverge();
      // One large message does not keep its memory for the life of the link.
      if (buffer.capacity() > kLinkBufferKeep) buffer = beast::flat_buffer();
      if (full) {
        // The log receiver is behind: the child's next pushes wait in the
        // connection until it has made room.
        woken_ = false;
        env_.channel->WhenRoom([self = shared_from_this()] { self->Wake(); });
        co_await Pause(Clock::TimePoint::duration::max() / 2, true);
      }
    }
  }

  asio::io_context& loop_;
  const LinkEnv env_;
  const std::shared_ptr<const Server> server_;
  const std::function<void()> ended_;
  std::atomic<bool> cancelled_{false};
  // Used on the loop only (each entry checks it)
  asio::steady_timer wake_;   // ended by Wake, Cancel or the pause's timer
  uint64_t pauses_ = 0;       // the pauses begun
  asio::steady_timer guard_;  // the idle limit of a read's closing
  bool woken_ = false;
  std::unique_ptr<Ws> ws_;
  Clock::TimePoint connected_at_{};
  bool finished_ = false;    // the task has ended: nothing more touches env_
  bool up_ = false;          // connected, its link-up check and starts done
  bool converging_ = false;  // a check and its starts are under way
  Clock::TimePoint last_converge_{};
  // The end of that pause, armed while a proof waits for it.
  std::unique_ptr<Clock::Timer> converge_later_;
  bool converge_pending_ = false;
};

}  // namespace

std::shared_ptr<Link> Link::Start(asio::io_context& loop, LinkEnv env,
                                  std::shared_ptr<const Server> server,
                                  std::function<void()> ended) {
  auto link = std::make_shared<LinkTask>(loop, std::move(env), std::move(server), std::move(ended));
  link->Begin();
  return link;
}

void Link::Cancel() { static_cast<LinkTask*>(this)->Cancel(); }

}  // namespace models::cluster
