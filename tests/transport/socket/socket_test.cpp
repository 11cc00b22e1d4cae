#include "transport/socket/socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "../service_tree.h"
#include "../serving_loops.h"
#include "../test_util.h"
#include "services/settings.h"
#include "socket_mgmt/socket_mgmt.h"
#include "testutil/eventually.h"
#include "transport/middleware/jwt.h"
#include "transport/server.h"
#include "transport/transport.h"

namespace transport::socket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testutil::Eventually;

using Ws = websocket::stream<tcp::socket>;

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HandlerOptions o;
    o.log.writer = [](std::string_view) {};
    tree = std::make_unique<testing::ServiceTree>(
        testutil::ServiceEnvOptions{
            R"({"api_key":"k3y","token_signing_key":"signing-key-for-tests"})"},
        std::move(o), hub_timings_);
    server = std::make_unique<Server>(loops.Loop(0), loops.Next(), pool, *tree->root);
    ASSERT_FALSE(server->Listen("127.0.0.1", 0));
  }
  void TearDown() override {
    clients_.clear();  // drop the client connections first
    EXPECT_TRUE(Eventually([this] { return ClientCount() == 0; }, 10s));
    tree->hub.Stop();
    server->Close();
    loops.Stop();
    server.reset();
    tree.reset();
  }
  size_t ClientCount() { return tree->hub.ClientCount(); }
  // Puts a message on the service's push queue, as a producer does.
  void Send(const socket_mgmt::SocketData& d) { ASSERT_FALSE(d.SendToSocket(tree->env.Push())); }

  // A connected client, or the handshake's error with the answer's status.
  std::unique_ptr<Ws> Dial(const std::string& target, const std::string& api_key,
                           int* status = nullptr, std::string* body = nullptr, int rcvbuf = 0) {
    tcp::socket s(client_io);
    s.open(tcp::v4());
    if (rcvbuf) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
    auto ws = std::make_unique<Ws>(std::move(s));
    ws->set_option(websocket::stream_base::decorator([api_key](websocket::request_type& r) {
      if (!api_key.empty()) r.set("X-API-Key", api_key);
    }));
    websocket::response_type res;
    boost::system::error_code ec;
    ws->handshake(res, "127.0.0.1", target, ec);
    if (status) *status = res.result_int();
    if (body) *body = res.body();
    if (ec) return nullptr;
    return ws;
  }
  Ws& Keep(std::unique_ptr<Ws> ws) {
    clients_.push_back(std::move(ws));
    return *clients_.back();
  }
  static std::string Read(Ws& ws) {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }

  HubTimings hub_timings_;  // the product's unless a fixture shortens them
  testing::LogGuard logs;
  // Two loops: clients are served on both, and every message is posted to
  // the loop of each client from the test's thread.
  testing::ServingLoops loops{2};
  asio::thread_pool pool{2};  // after the loops: joined before they go
  asio::io_context client_io;
  std::unique_ptr<testing::ServiceTree> tree;
  std::unique_ptr<Server> server;
  std::vector<std::unique_ptr<Ws>> clients_;
};

TEST_F(SocketTest, CredentialsAndHandshake) {
  int status = 0;
  std::string body;
  EXPECT_FALSE(Dial("/ws", "", &status, &body));
  EXPECT_EQ(status, 401);
  EXPECT_EQ(body, "Unauthorized: No credentials provided\n");
  EXPECT_FALSE(Dial("/ws", "wrong", &status, &body));
  EXPECT_EQ(body, "Unauthorized: Invalid API key\n");
  std::string token =
      middleware::GenerateJWT(middleware::LoginTokenKey(tree->Checks()), "admin").value;
  EXPECT_FALSE(Dial("/ws?token=" + token, "wrong", &status, &body));  // the header decides
  EXPECT_EQ(status, 401);
  EXPECT_FALSE(Dial("/ws?token=x.y.z", "", &status, &body));
  EXPECT_EQ(body, "Unauthorized: Invalid JWT\n");
  EXPECT_FALSE(Dial("/ws/nothing", "k3y", &status, &body));
  EXPECT_EQ(status, 404);

  Keep(Dial("/ws", "k3y"));
  Keep(Dial("/ws/?token=" + token, ""));
  EXPECT_TRUE(Eventually([this] { return ClientCount() == 2; }, 10s));

  // A plain GET with credentials but no handshake headers.
  tcp::socket s(client_io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
  http::request<http::string_body> req{http::verb::get, "/ws", 11};
  req.set(http::field::host, "x");
  req.set("X-API-Key", "k3y");
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_TRUE(res.body().starts_with("websocket: ")) << res.body();
}

// A channel lasts as long as the credential that opened it: a renewed API
// key ends the channels it opened, before they get another push, and
// leaves the token channels; a token's channel ends at its `exp`, whether
// or not a push comes; a changed login ends the token channels before
// their next push and leaves the key's.
TEST_F(SocketTest, AChannelEndsWithTheCredentialThatOpenedIt) {
  const std::string signing = middleware::LoginTokenKey(tree->Checks());
  const std::string day = middleware::GenerateJWT(signing, "admin").value;
  using std::chrono::system_clock;
  const int64_t exp =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
          .count() +
      4;
  const std::string brief =
      middleware::SignToken(R"({"alg":"HS256","typ":"JWT"})",
                            R"({"username":"admin","exp":)" + std::to_string(exp) + "}", "HS256",
                            signing)
          .value;
  Ws& by_key = Keep(Dial("/ws", "k3y"));
  Ws& by_token = Keep(Dial("/ws?token=" + day, ""));
  Ws& by_brief = Keep(Dial("/ws?token=" + brief, ""));
  ASSERT_TRUE(Eventually([this] { return ClientCount() == 3; }, 10s));
  // A read that ends within the bound, whatever the service does.
  for (Ws* ws : {&by_key, &by_token, &by_brief}) {
    timeval bound{30, 0};
    ASSERT_EQ(::setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound,
                           sizeof bound),
              0);
  }
  auto push = [&](int i) {
    socket_mgmt::SocketData d;
    d.Log = "[" + std::to_string(i) + "]";
    Send(d);
    return R"({"dp":null,"socket_state":null,"log":[)" + std::to_string(i) +
           R"(],"servers_status":null})";
  };
  std::string first = push(1);
  for (Ws* ws : {&by_key, &by_token, &by_brief}) EXPECT_EQ(Read(*ws), first);

  ASSERT_FALSE(services::RegenerateAPIKey(tree->env.Services()));
  std::string second = push(2);
  beast::flat_buffer b;
  boost::system::error_code ec;
  by_key.read(b, ec);
  EXPECT_TRUE(ec) << "got " << beast::buffers_to_string(b.data());
  EXPECT_EQ(Read(by_token), second);
  EXPECT_EQ(Read(by_brief), second);
  EXPECT_TRUE(Eventually([this] { return ClientCount() == 2; }, 10s));

  // No push meanwhile: the brief token's channel ends on its own, not before
  // its `exp`.
  b.clear();
  by_brief.read(b, ec);
  EXPECT_TRUE(ec) << "got " << beast::buffers_to_string(b.data());
  EXPECT_GE(system_clock::now(), system_clock::time_point(std::chrono::seconds(exp)));
  EXPECT_TRUE(Eventually([this] { return ClientCount() == 1; }, 10s));
  // The day's token and the renewed key keep their channels.
  std::string third = push(3);
  EXPECT_EQ(Read(by_token), third);
  std::string renewed = tree->Checks().CurrentAPIKey();
  Ws& again = Keep(Dial("/ws", renewed));
  ASSERT_TRUE(Eventually([this] { return ClientCount() == 2; }, 10s));
  std::string fourth = push(4);
  EXPECT_EQ(Read(again), fourth);
  EXPECT_EQ(Read(by_token), fourth);

  config::CheckSecrets login = tree->Checks().Get();
  tree->Checks().SetLoginCredentials(login.user, login.password + "-renewed");
  std::string fifth = push(5);
  b.clear();
  by_token.read(b, ec);
  EXPECT_TRUE(ec) << "got " << beast::buffers_to_string(b.data());
  EXPECT_EQ(Read(again), fifth);
  EXPECT_TRUE(Eventually([this] { return ClientCount() == 1; }, 10s));
}

TEST_F(SocketTest, PushesReachEveryClientInOrder) {
  Ws& a = Keep(Dial("/ws", "k3y"));
  Ws& b = Keep(Dial("/ws", "k3y"));
  ASSERT_TRUE(Eventually([this] { return ClientCount() == 2; }, 10s));
  for (int i = 0; i < 5; ++i) {
    socket_mgmt::SocketData d;
    d.Log = "[" + std::to_string(i) + "]";
    Send(d);
  }
  for (Ws* ws : {&a, &b}) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(Read(*ws), R"({"dp":null,"socket_state":null,"log":[)" + std::to_string(i) +
                               R"(],"servers_status":null})");
    }
  }
}

TEST_F(SocketTest, WithoutClientsTheSenderTakesAndDropsEveryMessage) {
  for (int i = 0; i < 10; ++i) {
    socket_mgmt::SocketData d;
    d.DP = "[]";
    Send(d);
  }
  EXPECT_TRUE(Eventually([this] { return tree->env.Push().Size() == 0; }, 10s));
  // A client that comes later gets only what is pushed after it joined.
  Ws& late = Keep(Dial("/ws", "k3y"));
  ASSERT_TRUE(Eventually([this] { return ClientCount() == 1; }, 10s));
  socket_mgmt::SocketData d;
  d.Log = "[\"after\"]";
  Send(d);
  EXPECT_EQ(Read(late), R"({"dp":null,"socket_state":null,"log":["after"],"servers_status":null})");
}

TEST_F(SocketTest, PingsAndCloseAreAnswered) {
  Ws& a = Keep(Dial("/ws", "k3y"));
  ASSERT_TRUE(Eventually([this] { return ClientCount() == 1; }, 10s));
  bool pong = false;
  a.control_callback([&](websocket::frame_type kind, beast::string_view) {
    pong |= kind == websocket::frame_type::pong;
  });
  a.text(true);
  a.write(asio::buffer(std::string("ignored")));
  a.ping("p");
  // The pong may come after a push written meanwhile: read pushes until it
  // has arrived.
  for (int i = 0; i < 50 && !pong; ++i) {
    socket_mgmt::SocketData d;
    d.DP = "[]";
    Send(d);
    EXPECT_EQ(Read(a), R"({"dp":[],"socket_state":null,"log":null,"servers_status":null})");
  }
  EXPECT_TRUE(pong);
  // The close handshake completes (close throws when it gets no answer).
  a.close(websocket::close_code::normal);
  EXPECT_TRUE(Eventually([this] { return ClientCount() == 0; }, 10s));
  EXPECT_EQ(logs.cap->Count("ws server: failed to read frame"), 0);
  // A client that drops TCP is removed without an ERROR line from the reader.
  Ws& b = Keep(Dial("/ws", "k3y"));
  ASSERT_TRUE(Eventually([this] { return ClientCount() == 1; }, 10s));
  beast::get_lowest_layer(b).close();
  EXPECT_TRUE(Eventually([this] { return ClientCount() == 0; }, 10s));
  EXPECT_EQ(logs.cap->Count("ws server: failed to read frame"), 0);
}

TEST_F(SocketTest, BigClientMessagesAreRefusedBeforeTheyAreRead) {
  Ws& other = Keep(Dial("/ws", "k3y"));
  // Each client announces one frame of 15 MB and sends its first bytes: the
  // length alone refuses it with "message too big" (1009), before the
  // payload is read, so ten such clients hold no memory of the service.
  std::vector<unsigned char> frame = {0x82, 0x80 | 127};
  const uint64_t size = uint64_t{15} << 20;
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back((size >> shift) & 0xff);
  frame.insert(frame.end(), {1, 2, 3, 4});  // the mask
  frame.resize(frame.size() + 1000, 'x');
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    Ws& big = Keep(Dial("/ws", "k3y"));
    asio::write(big.next_layer(), asio::buffer(frame));
    // A service that waits for the payload fails the test instead of hanging it.
    pollfd answer{big.next_layer().native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&answer, 1, 10000), 1);
    beast::flat_buffer b;
    boost::system::error_code ec;
    big.read(b, ec);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(big.reason().code, websocket::close_code::too_big);
  }
  EXPECT_TRUE(Eventually([this] { return ClientCount() == 1; }, 10s));
  // A small message is read and dropped, and the other client is untouched.
  other.text(true);
  other.write(asio::buffer(std::string(1000, 'y')));
  socket_mgmt::SocketData d;
  d.DP = "[]";
  Send(d);
  EXPECT_EQ(Read(other), R"({"dp":[],"socket_state":null,"log":null,"servers_status":null})");
}

TEST_F(SocketTest, RefusedMessageSentWholeStillGetsItsCloseFrame) {
  // A client that writes its whole message before it reads: the service
  // refuses the message at its header and must then take in the rest, or
  // the client's write meets a reset and the close frame is lost with it.
  Ws& big = Keep(Dial("/ws", "k3y"));
  big.binary(true);
  big.auto_fragment(false);
  boost::system::error_code ec;
  big.write(asio::buffer(std::string(size_t{15} << 20, 'x')), ec);
  EXPECT_FALSE(ec) << ec.message();
  beast::flat_buffer b;
  big.read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(big.reason().code, websocket::close_code::too_big);
  EXPECT_TRUE(Eventually([this] { return ClientCount() == 0; }, 10s));
}

TEST_F(SocketTest, ASlowWriterOfARefusedMessageStillGetsItsCloseFrame) {
  // A client on a slow link (or a loaded host) that needs longer than the
  // drain's pause limit to write a whole refused message, but never pauses
  // that long: the service keeps taking it in, so the client reads 1009
  // instead of meeting a reset.
  auto ws = Dial("/ws", "k3y");
  ASSERT_TRUE(ws);
  int fd = ws->next_layer().native_handle();
  constexpr size_t kPiece = size_t{1} << 20;
  constexpr int kPieces = 8;
  const uint64_t len = uint64_t{kPiece} * kPieces;
  // A masked binary frame with a 64-bit length and a zero mask.
  std::vector<unsigned char> head = {0x82, 0x80 | 127};
  for (int i = 7; i >= 0; --i) head.push_back(static_cast<unsigned char>(len >> (8 * i)));
  head.insert(head.end(), {0, 0, 0, 0});
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string piece(kPiece, 'x');
  for (int i = 0; i < kPieces; ++i) {
    // Eight pauses of 400 ms: over 3 s in all, never 2 s at once.
    std::this_thread::sleep_for(400ms);
    size_t sent = 0;
    while (sent < piece.size()) {
      ssize_t n = ::send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "piece " << i << ": " << std::strerror(errno);
      sent += static_cast<size_t>(n);
    }
  }
  // The close frame: 0x88, a length of at least 2, then the code 1009.
  unsigned char frame[4] = {};
  size_t got = 0;
  while (got < sizeof frame) {
    ssize_t n = ::recv(fd, frame + got, sizeof frame - got, 0);
    ASSERT_GT(n, 0) << (n < 0 ? std::strerror(errno) : "connection ended");
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(frame[0], 0x88);
  EXPECT_EQ((frame[2] << 8) | frame[3], 1009);
  ws.reset();
  EXPECT_TRUE(Eventually([this] { return ClientCount() == 0; }, 10s));
}

TEST_F(SocketTest, AClientCannotHoldAClosedConnection) {
  // After the service's close frame the client may go on sending or stay
  // silent without ending TCP: either way the connection ends soon.
  const std::vector<unsigned char> close_frame = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe8};  // 1000
  // A binary frame announcing 2^40 bytes, refused at once with 1009.
  const std::vector<unsigned char> endless_frame = {0x82, 0x80 | 127, 0, 0, 1, 0, 0,
                                                    0,    0,          0, 1, 2, 3, 4};
  struct Case {
    const char* name;
    const std::vector<unsigned char>& first;
    bool send_on;
  } cases[] = {
      {"silent after its own close frame", close_frame, false},
      {"sending on after a refused message", endless_frame, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = Dial("/ws", "k3y");
    ASSERT_TRUE(ws);
    ASSERT_TRUE(Eventually([this] { return ClientCount() == 1; }, 10s));
    int fd = ws->next_layer().native_handle();
    ASSERT_EQ(::send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.first.size()));
    if (c.send_on) {
      // A service that stops reading without closing fails the send after
      // the socket's time limit instead of hanging the test.
      timeval stalled{10, 0};
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stalled, sizeof stalled), 0);
      const std::string chunk(64 << 10, 'x');
      auto end = std::chrono::steady_clock::now() + 30s;
      int err = 0;
      while (err == 0 && std::chrono::steady_clock::now() < end) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) err = errno;
      }
      EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << (err ? std::strerror(err) : "still open");
    }
    EXPECT_TRUE(Eventually([this] { return ClientCount() == 0; }, 10s));
  }
}

TEST_F(SocketTest, AClientWhoseLoopFallsBehindKeepsTheNewestMessages) {
  Ws& ws = Keep(Dial("/ws", "k3y"));
  ASSERT_TRUE(Eventually([this] { return ClientCount() == 1; }, 10s));
  // Both serving loops held: what is pushed waits posted to the client's.
  // Opened on every way out, so that no loop is left held.
  struct Gate {
    std::promise<void> p;
    bool open = false;
    void Open() {
      if (!open) p.set_value();
      open = true;
    }
    ~Gate() { Open(); }
  } release;
  std::shared_future<void> gate = release.p.get_future().share();
  auto held = std::make_shared<std::atomic<int>>(0);
  for (size_t i = 0; i < 2; ++i) {
    asio::post(loops.Loop(i), [gate, held] {
      ++*held;
      gate.wait();
    });
  }
  ASSERT_TRUE(Eventually([&] { return *held == 2; }, 10s));
  const int capacity = static_cast<int>(kClientQueueCapacity);
  constexpr int kOver = 5;
  for (int i = 0; i < capacity + kOver; ++i) {
    socket_mgmt::SocketData d;
    d.Log = "[" + std::to_string(i) + "]";
    Send(d);
  }
  // The producer never waited; the oldest were dropped, one WARN each, and
  // by the client's one bound only.
  EXPECT_EQ(logs.cap->Count("websocket server: client's queue is full, dropping message"), kOver);
  EXPECT_EQ(logs.cap->Count("socket queue full, dropping oldest message to make room"), 0);
  EXPECT_EQ(tree->env.Push().Size(), static_cast<size_t>(capacity));
  release.Open();
  // Once the loop has taken them all, nothing more is dropped: the client
  // reads the newest, a gapless run from the first kept.
  ASSERT_TRUE(Eventually([this] { return tree->env.Push().Size() == 0; }, 20s));
  EXPECT_EQ(logs.cap->Count("websocket server: client's queue is full, dropping message"), kOver);
  for (int i = kOver; i < capacity + kOver; ++i) {
    ASSERT_EQ(Read(ws), R"({"dp":null,"socket_state":null,"log":[)" + std::to_string(i) +
                            R"(],"servers_status":null})");
  }
  // Nothing else was waiting: the next push is the next frame.
  socket_mgmt::SocketData d;
  d.DP = "[]";
  Send(d);
  EXPECT_EQ(Read(ws), R"({"dp":[],"socket_state":null,"log":null,"servers_status":null})");
}

// The hub with a limit for a client that takes nothing far beyond the
// test's run: on a busy machine sending its 200 messages can take longer
// than 30 s, and the stalled client must stay to show its drops.
class QueueDropTest : public SocketTest {
 protected:
  QueueDropTest() { hub_timings_.write_stall = std::chrono::hours(1); }
};

TEST_F(QueueDropTest, FullClientQueueDropsForThatClientOnly) {
  Ws& healthy = Keep(Dial("/ws", "k3y"));
  Ws& stalled = Keep(Dial("/ws", "k3y", nullptr, nullptr, 4096));
  ASSERT_TRUE(Eventually([this] { return ClientCount() == 2; }, 10s));
  constexpr int kMessages = 200;
  const std::string pad(256 << 10, 'x');
  for (int i = 0; i < kMessages; ++i) {
    socket_mgmt::SocketData d;
    d.Log = "[\"" + std::to_string(i) + pad + "\"]";
    Send(d);
    // Paced by the healthy client, which therefore never falls behind.
    std::string got = Read(healthy);
    ASSERT_NE(got.find("[\"" + std::to_string(i) + "x"), std::string::npos) << i;
  }
  int dropped = logs.cap->Count("websocket server: client's queue is full, dropping message");
  EXPECT_GT(dropped, 0);
  // What the stalled client gets is in order, the oldest waiting dropped:
  // the newest whole queue arrives, up to the last push.
  std::vector<int> received;
  beast::get_lowest_layer(stalled).non_blocking(false);
  while (received.empty() || received.back() != kMessages - 1) {
    std::string got = Read(stalled);
    ASSERT_GT(got.size(), 2u);
    received.push_back(std::stoi(got.substr(got.find("[\"") + 2)));
    if (received.size() > 1) {
      ASSERT_GT(received.back(), received[received.size() - 2]);
    }
  }
  EXPECT_EQ(static_cast<int>(received.size()) + dropped, kMessages);
  const int kept = static_cast<int>(kClientQueueCapacity);
  ASSERT_GE(static_cast<int>(received.size()), kept);
  for (int i = 0; i < kept; ++i) {
    EXPECT_EQ(received[received.size() - kept + i], kMessages - kept + i);
  }
  EXPECT_EQ(logs.cap->Count("socket queue full, dropping oldest message to make room"), 0);
}

// The hub with its limit for a client that takes nothing shortened to 10 s:
// long beside what a busy machine may hold a reader back, and beside the
// time a client that never reads takes to fill the socket buffers and then
// its queue.
class StalledClientTest : public SocketTest {
 protected:
  static constexpr auto kStall = 10s;
  StalledClientTest() { hub_timings_.write_stall = kStall; }
  // A push of about 64 KB, numbered.
  void Push(int i) {
    socket_mgmt::SocketData d;
    d.Log = "[\"" + std::to_string(i) + std::string(64 << 10, 'x') + "\"]";
    Send(d);
  }
  // A push of a few bytes, numbered as Push numbers.
  void PushSmall(int i) {
    socket_mgmt::SocketData d;
    d.Log = "[\"" + std::to_string(i) + "x\"]";
    Send(d);
  }
  static bool HoldsPush(const std::string& got, int i) {
    return got.find("[\"" + std::to_string(i) + "x") != std::string::npos;
  }
  int Dropped() {
    return logs.cap->Count("websocket server: client's queue is full, dropping message");
  }
};

// The hub with the product's limit for a client that takes nothing: a
// client that never reads fills the socket buffers and then its queue
// before the limit, even where a busy machine under the thread checker
// pushes slowly.
class NeverReadingClientTest : public StalledClientTest {
 protected:
  static constexpr auto kStall = 30s;
  NeverReadingClientTest() { hub_timings_.write_stall = kStall; }
};

TEST_F(NeverReadingClientTest, AClientThatNeverReadsIsClosedAndItsWarningsStop) {
  Ws& healthy = Keep(Dial("/ws", "k3y"));
  // Handshake done, then never read, with a small receive buffer.
  Ws& stalled = Keep(Dial("/ws", "k3y", nullptr, nullptr, 4096));
  ASSERT_TRUE(Eventually([this] { return ClientCount() == 2; }, 10s));
  const auto began = std::chrono::steady_clock::now();
  int sent = 0;
  // A busy push, in bursts the healthy client reads before the next, until
  // the stalled one is gone: large pushes fill its socket buffers, and small
  // ones after each then fill its queue behind the write they block,
  // however slowly a busy machine sends the large ones.
  auto burst = [&](int n, bool large) {
    for (int i = 0; i < n; ++i) large ? Push(sent + i) : PushSmall(sent + i);
    for (int i = 0; i < n; ++i) {
      if (!HoldsPush(Read(healthy), sent + i)) return false;
    }
    sent += n;
    return true;
  };
  while (ClientCount() == 2 && std::chrono::steady_clock::now() - began < 90s) {
    ASSERT_TRUE(burst(50, true)) << "large push " << sent;
    // Small bursts, so that the healthy client never holds more than its
    // queue, while the stalled one gathers them all.
    for (int b = 0; b < 8 && ClientCount() == 2; ++b) {
      ASSERT_TRUE(burst(20, false)) << "small push " << sent;
    }
  }
  ASSERT_EQ(ClientCount(), 1u) << "still connected after 90 s";
  // It had the whole limit to take something.
  EXPECT_GE(std::chrono::steady_clock::now() - began, kStall);
  EXPECT_EQ(logs.cap->Count("websocket server: client takes no data, closing connection"), 1);
  EXPECT_EQ(logs.cap->Count("send to client failed"), 0);
  const int dropped = Dropped();
  EXPECT_GT(dropped, 0);
  // Its warnings end with it; the healthy client gets every push.
  for (int i = 0; i < 50; ++i, ++sent) {
    Push(sent);
    ASSERT_TRUE(HoldsPush(Read(healthy), sent)) << sent;
  }
  EXPECT_EQ(Dropped(), dropped);
  // Its connection is reset, not closed behind a FIN that the full window
  // would hold back: what it reads now ends in a reset, and no socket of
  // the connection is left on the host in any state.
  int fd = stalled.next_layer().native_handle();
  int err = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        err = n < 0 ? errno : 0;
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      },
      15s));
  EXPECT_EQ(err, ECONNRESET) << std::strerror(err);
  const uint16_t client_port = stalled.next_layer().local_endpoint().port();
  EXPECT_TRUE(
      Eventually([&] { return testing::TcpSocketsBetween(server->Port(), client_port) == 0; }, 5s));
}

TEST_F(StalledClientTest, SlowAndIdleClientsAreKept) {
  // A client that reads a message larger than the socket buffers at a
  // pace that takes longer than the limit, but never stops taking; and one
  // that reads at once and then has nothing to take for as long.
  Ws& fast = Keep(Dial("/ws", "k3y"));
  Ws& slow = Keep(Dial("/ws", "k3y", nullptr, nullptr, 64 << 10));
  ASSERT_TRUE(Eventually([this] { return ClientCount() == 2; }, 10s));
  constexpr size_t kSize = size_t{24} << 20;
  for (Ws* ws : {&fast, &slow}) ws->read_message_max(kSize * 2);
  constexpr double kBytesPerSecond = 2 << 20;  // at least 12 s for the message
  socket_mgmt::SocketData d;
  d.Log = "[\"" + std::string(kSize, 'y') + "\"]";
  Send(d);
  // The fast client reads beside the slow one, which starts at once.
  const auto began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point fast_done;
  std::thread fast_reader([&] {
    beast::flat_buffer b;
    boost::system::error_code fast_ec;
    fast.read(b, fast_ec);
    EXPECT_FALSE(fast_ec) << fast_ec.message();
    EXPECT_EQ(b.size(), kSize + 64);
    fast_done = std::chrono::steady_clock::now();
  });
  std::vector<char> piece(64 << 10);
  size_t got = 0;
  boost::system::error_code ec;
  do {
    got += slow.read_some(asio::buffer(piece), ec);
    if (ec) break;
    auto due = began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(got / kBytesPerSecond));
    std::this_thread::sleep_until(due);
  } while (!slow.is_message_done());
  fast_reader.join();
  ASSERT_FALSE(ec) << ec.message() << " after " << got << " bytes";
  EXPECT_EQ(got, kSize + 64);
  EXPECT_GT(std::chrono::steady_clock::now() - began, kStall);
  // The fast client has had nothing to take for longer than the limit.
  std::this_thread::sleep_until(fast_done + kStall + 1s);
  // Both are still there and get the next push.
  EXPECT_EQ(ClientCount(), 2u);
  socket_mgmt::SocketData next;
  next.DP = "[]";
  Send(next);
  for (Ws* ws : {&fast, &slow}) {
    EXPECT_EQ(Read(*ws), R"({"dp":[],"socket_state":null,"log":null,"servers_status":null})");
  }
  EXPECT_EQ(logs.cap->Count("websocket server: client takes no data, closing connection"), 0);
}

}  // namespace
}  // namespace transport::socket
