// Push fan-out: N WebSocket clients on "/ws" of a running service (X-API-Key
// credentials) read every message for a window on one thread and never send
// one (control frames aside). Reports how many distinct pushes were seen,
// whether each reached every client, and the longest silence any client met.
// With send_bytes, each client instead sends one binary message of that size
// (one frame) right after its handshake and waits up to `seconds` for the
// service to end the connection; reports how each one ended (a refused
// message ends with close code 1009, "message too big").
// Usage: bench_ws_clients host port api_key [clients=200] [seconds=30] [send_bytes=0]
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Client {
  explicit Client(asio::io_context& io) : ws(io) {}
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
  // hash of each message -> when it arrived
  std::unordered_map<size_t, Clock::time_point> seen;
  size_t messages = 0;
  bool failed = false;
  // inside the window: when the last message came, and the longest wait
  Clock::time_point last{};
  Clock::duration longest{};
  // send mode: how the connection ended
  std::string ended;
  std::string write_error;
};

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s host port api_key [clients] [seconds]\n", argv[0]);
    return 2;
  }
  std::string host = argv[1], port = argv[2], key = argv[3];
  int n = argc > 4 ? std::atoi(argv[4]) : 200;
  int seconds = argc > 5 ? std::atoi(argv[5]) : 30;
  size_t send_bytes = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 0;
  // one payload shared by every client
  auto payload = std::make_shared<const std::string>(send_bytes, 'x');
  int ended = 0;

  asio::io_context io;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host, port);
  std::vector<std::unique_ptr<Client>> clients;
  int connected = 0;
  Clock::time_point start{}, end{};
  bool measuring = false;

  std::function<void(Client&)> read = [&](Client& c) {
    c.ws.async_read(c.buf, [&, cp = &c](beast::error_code ec, size_t) {
      if (ec && send_bytes > 0) {
        // A close frame that came in before a failed write still counts.
        auto code = cp->ws.reason().code;
        cp->ended = code != 0 ? "close code " + std::to_string(code)
                              : "read error: " + ec.message() + cp->write_error;
        if (++ended == n) io.stop();
        return;
      }
      if (ec) {
        if (measuring && Clock::now() < end) {
          std::fprintf(stderr, "read: %s\n", ec.message().c_str());
          cp->failed = true;
        }
        return;
      }
      auto now = Clock::now();
      if (measuring && now < end) {
        if (cp->last < start) cp->last = start;
        cp->longest = std::max(cp->longest, now - cp->last);
        cp->last = now;
        auto text = beast::buffers_to_string(cp->buf.data());
        cp->seen.emplace(std::hash<std::string>{}(text), now);
        cp->messages++;
      }
      cp->buf.consume(cp->buf.size());
      read(*cp);
    });
  };

  for (int i = 0; i < n; i++) {
    clients.push_back(std::make_unique<Client>(io));
    Client& c = *clients.back();
    asio::async_connect(
        c.ws.next_layer(), endpoints, [&, cp = &c](beast::error_code ec, const tcp::endpoint&) {
          if (ec) {
            std::fprintf(stderr, "connect: %s\n", ec.message().c_str());
            cp->failed = true;
            cp->ended = "connect error: " + ec.message();
            if (send_bytes > 0 && ++ended == n) io.stop();
            return;
          }
          cp->ws.set_option(websocket::stream_base::decorator(
              [&](websocket::request_type& req) { req.set("X-API-Key", key); }));
          cp->ws.async_handshake(host + ":" + port, "/ws", [&, cp](beast::error_code hec) {
            if (hec) {
              std::fprintf(stderr, "handshake: %s\n", hec.message().c_str());
              cp->failed = true;
              cp->ended = "handshake error: " + hec.message();
              if (send_bytes > 0 && ++ended == n) io.stop();
              return;
            }
            connected++;
            read(*cp);
            if (send_bytes == 0) return;
            cp->ws.binary(true);
            cp->ws.auto_fragment(false);
            cp->ws.async_write(asio::buffer(*payload), [cp](beast::error_code wec, size_t) {
              if (wec) cp->write_error = " (write: " + wec.message() + ")";
            });
          });
        });
  }

  // Measure once everyone is connected (plus a second to settle).
  asio::steady_timer timer(io);
  std::function<void()> wait_connected = [&] {
    timer.expires_after(std::chrono::milliseconds(100));
    timer.async_wait([&](beast::error_code) {
      if (connected < n) return wait_connected();
      timer.expires_after(std::chrono::seconds(1));
      timer.async_wait([&](beast::error_code) {
        start = Clock::now();
        end = start + std::chrono::seconds(seconds);
        measuring = true;
        std::printf("clients connected  %d\n", connected);
        std::fflush(stdout);
        timer.expires_at(end + std::chrono::seconds(1));
        timer.async_wait([&](beast::error_code) { io.stop(); });
      });
    });
  };
  if (send_bytes > 0) {
    timer.expires_after(std::chrono::seconds(seconds));
    timer.async_wait([&](beast::error_code) { io.stop(); });
    io.run();
    std::map<std::string, int> outcomes;
    for (const auto& c : clients) outcomes[c->ended.empty() ? "still open" : c->ended]++;
    std::printf("clients            %d, each sent %zu bytes\n", n, send_bytes);
    for (const auto& [how, count] : outcomes)
      std::printf("ended              %d by %s\n", count, how.c_str());
    return outcomes["close code 1009"] == n ? 0 : 1;
  }
  wait_connected();
  io.run();

  // A push seen by any client well inside the window (a second away from
  // both edges) must have reached every client.
  std::unordered_set<size_t> inner;
  for (const auto& c : clients) {
    for (const auto& [h, at] : c->seen) {
      if (at > start + std::chrono::seconds(1) && at < end - std::chrono::seconds(1))
        inner.insert(h);
    }
  }
  size_t missing = 0, failed = 0, total = 0;
  Clock::duration longest{};
  for (const auto& c : clients) {
    // the silence after the last message counts too: a feed that stopped
    // early shows here even without a read error
    longest = std::max({longest, c->longest, end - std::max(c->last, start)});
    failed += c->failed;
    total += c->messages;
    for (size_t h : inner) missing += !c->seen.count(h);
  }
  std::printf("window             %d s\n", seconds);
  std::printf("distinct pushes    %zu (inside the window)\n", inner.size());
  std::printf("messages received  %zu (%.1f per client per second)\n", total,
              static_cast<double>(total) / n / seconds);
  std::printf("missed deliveries  %zu of %zu\n", missing, inner.size() * clients.size());
  std::printf("longest silence    %.1f s\n", std::chrono::duration<double>(longest).count());
  std::printf("clients failed     %zu\n", failed);
  return missing == 0 && failed == 0 ? 0 : 1;
}
