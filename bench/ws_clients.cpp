// Push fan-out: N WebSocket clients on "/ws" of a running service (X-API-Key
// credentials) read every message for a window on one thread. Reports how
// many distinct pushes were seen and whether each reached every client.
// Usage: bench_ws_clients host port api_key [clients=200] [seconds=30]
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
};

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s host port api_key [clients] [seconds]\n", argv[0]);
    return 2;
  }
  std::string host = argv[1], port = argv[2], key = argv[3];
  int n = argc > 4 ? std::atoi(argv[4]) : 200;
  int seconds = argc > 5 ? std::atoi(argv[5]) : 30;

  asio::io_context io;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host, port);
  std::vector<std::unique_ptr<Client>> clients;
  int connected = 0;
  Clock::time_point start{}, end{};
  bool measuring = false;

  std::function<void(Client&)> read = [&](Client& c) {
    c.ws.async_read(c.buf, [&, cp = &c](beast::error_code ec, size_t) {
      if (ec) {
        if (measuring) cp->failed = true;
        return;
      }
      auto now = Clock::now();
      if (measuring && now < end) {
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
            return;
          }
          cp->ws.set_option(websocket::stream_base::decorator(
              [&](websocket::request_type& req) { req.set("X-API-Key", key); }));
          cp->ws.async_handshake(host + ":" + port, "/ws", [&, cp](beast::error_code hec) {
            if (hec) {
              std::fprintf(stderr, "handshake: %s\n", hec.message().c_str());
              cp->failed = true;
              return;
            }
            connected++;
            read(*cp);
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
  for (const auto& c : clients) {
    failed += c->failed;
    total += c->messages;
    for (size_t h : inner) missing += !c->seen.count(h);
  }
  std::printf("window             %d s\n", seconds);
  std::printf("distinct pushes    %zu (inside the window)\n", inner.size());
  std::printf("messages received  %zu (%.1f per client per second)\n", total,
              static_cast<double>(total) / n / seconds);
  std::printf("missed deliveries  %zu of %zu\n", missing, inner.size() * clients.size());
  std::printf("clients failed     %zu\n", failed);
  return missing == 0 && failed == 0 ? 0 : 1;
}
