#include "transport/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "base/base64.h"
#include "service_tree.h"
#include "test_util.h"
#include "transport/middleware/jwt.h"
#include "transport/transport.h"

namespace transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The service tree plus routes of the test's own under "/t".
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HandlerOptions o;
    o.log.writer = [this](std::string_view l) {
      std::lock_guard lock(mu);
      log_lines.emplace_back(l);
    };
    tree = std::make_unique<testing::ServiceTree>(
        testutil::ServiceEnvOptions{
            R"({"user":"admin","password":"s3cret","token_signing_key":"signing-key-for-tests"})"},
        std::move(o));
    // No API key until a test sets one.
    tree->Checks().SetCurrentAPIKey("");
    server = std::make_unique<Server>(io, *tree->root, Options());
    ASSERT_FALSE(server->Listen("127.0.0.1", 0));
    port = server->Port();
    ASSERT_NE(port, 0);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    server->Close();
    io.stop();
    for (auto& t : threads) t.join();
    server.reset();
    tree.reset();
  }
  virtual ServerOptions Options() {
    ServerOptions o;
    o.header_timeout = 300ms;
    return o;
  }

  tcp::socket Connect() {
    tcp::socket s(client_io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  }

  http::response<http::string_body> Send(http::request<http::string_body> req) {
    tcp::socket s = Connect();
    return SendOn(s, std::move(req));
  }
  http::response<http::string_body> SendOn(tcp::socket& s, http::request<http::string_body> req) {
    req.set(http::field::host, "127.0.0.1");
    req.prepare_payload();
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }
  static http::request<http::string_body> Req(http::verb v, std::string target,
                                              std::string body = "") {
    http::request<http::string_body> r{v, target, 11};
    r.body() = std::move(body);
    return r;
  }
  // Everything the server sends until it closes the connection; gives up
  // after `limit`.
  std::string ReadUntilClosed(tcp::socket& s, std::chrono::milliseconds limit = 5s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    s.non_blocking(true);
    char chunk[4096];
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(chunk), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) return out;
      out.append(chunk, n);
    }
    return out + "<still open>";
  }

  asio::io_context io;
  asio::io_context client_io;
  beast::flat_buffer buf;
  std::unique_ptr<testing::ServiceTree> tree;
  std::unique_ptr<Server> server;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<std::string> log_lines;
};

TEST_F(ServerTest, LoginAndChecksOverLoopback) {
  auto login = Req(http::verb::post, "/api/auth");
  login.set(http::field::authorization, "Basic " + base::Base64Encode("admin:s3cret"));
  auto res = Send(login);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_FALSE(middleware::validateJWT("signing-key-for-tests", res.body()).err);

  login.set(http::field::authorization, "Basic " + base::Base64Encode("admin:nope"));
  res = Send(login);
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_EQ(res[http::field::content_type], "application/problem+json");
  EXPECT_EQ(res.body(),
            R"({"type":"about:blank","title":"Unauthorized","status":401,"detail":"Unauthorized"})"
            "\n");

  auto v1 = Req(http::verb::get, "/api/v1/system/version");
  v1.set("api_key", "k3y");
  res = Send(v1);
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "API key is not set\n");
  tree->Checks().SetCurrentAPIKey("k3y");
  res = Send(v1);
  EXPECT_EQ(res.result_int(), 404);  // passes the check; no handler yet and no web UI
  v1.set("api_key", "wrong");
  res = Send(v1);
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_EQ(res.body(), "Unauthorized\n");

  res = Send(Req(http::verb::get, "/api/auth"));
  EXPECT_EQ(res.result_int(), 405);
  EXPECT_EQ(res[http::field::allow], "POST");

  std::lock_guard lock(mu);
  ASSERT_EQ(log_lines.size(), 6u);
  EXPECT_NE(log_lines[0].find("\"POST http://127.0.0.1/api/auth HTTP/1.1\" from 127.0.0.1:"),
            std::string::npos)
      << log_lines[0];
  EXPECT_NE(log_lines[1].find(" - 401 "), std::string::npos) << log_lines[1];
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  tcp::socket s = Connect();
  for (int i = 0; i < 3; ++i) {
    auto res = SendOn(s, Req(http::verb::get, "/api/auth"));
    EXPECT_EQ(res.result_int(), 405);
    EXPECT_TRUE(res.keep_alive());
  }
}

TEST_F(ServerTest, HugeBodyIsRefusedWith413) {
  // The default limit of 1 MiB, announced by Content-Length.
  auto res = Send(Req(http::verb::post, "/api/auth", std::string((1 << 20) + 1, 'x')));
  EXPECT_EQ(res.result_int(), 413);
  // Chunked, so the limit is only met while reading.
  tcp::socket s = Connect();
  std::string head = "POST /api/auth HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  asio::write(s, asio::buffer(head));
  std::string chunk = "100000\r\n" + std::string(0x100000, 'y') + "\r\n";
  boost::system::error_code ec;
  asio::write(s, asio::buffer(chunk), ec);
  asio::write(s, asio::buffer(chunk), ec);
  EXPECT_NE(ReadUntilClosed(s).find("HTTP/1.1 413"), std::string::npos);
  // A body within the limit is read and answered.
  res = Send(Req(http::verb::post, "/api/auth", std::string(1000, 'x')));
  EXPECT_EQ(res.result_int(), 401);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  tcp::socket s = Connect();
  asio::write(s, asio::buffer(std::string("POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                          "5\r\nExpect: 100-continue\r\n\r\n")));
  std::string got;
  char c;
  while (!got.ends_with("\r\n\r\n") && asio::read(s, asio::buffer(&c, 1))) got += c;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n")) << got;
  asio::write(s, asio::buffer(std::string("hello")));
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 401);
}

TEST_F(ServerTest, MalformedRequestsGet400AndTheServerGoesOn) {
  const char* bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /api/auth HTTP/9.9\r\nHost: x\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
  };
  for (const char* raw : bad) {
    tcp::socket s = Connect();
    asio::write(s, asio::buffer(std::string(raw)));
    std::string answer = ReadUntilClosed(s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw << " -> " << answer;
  }
  EXPECT_EQ(Send(Req(http::verb::get, "/api/auth")).result_int(), 405);
}

TEST_F(ServerTest, SlowHeaderHitsTheDeadline) {
  tcp::socket s = Connect();
  asio::write(s, asio::buffer(std::string("GET /api/auth HTTP/1.1\r\nHost: x\r\n")));
  auto start = std::chrono::steady_clock::now();
  std::string answer = ReadUntilClosed(s, 10s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer, "");  // closed without an answer
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 8s);
  // An idle keep-alive connection ends the same way.
  tcp::socket idle = Connect();
  SendOn(idle, Req(http::verb::get, "/api/auth"));
  EXPECT_EQ(ReadUntilClosed(idle, 10s), "");
  EXPECT_EQ(Send(Req(http::verb::get, "/api/auth")).result_int(), 405);
}

}  // namespace
}  // namespace transport
