#include "transport/server.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "loopback_client.h"
#include "service_tree.h"
#include "serving_loops.h"
#include "test_util.h"
#include "testutil/eventually.h"
#include "transport/middleware/jwt.h"
#include "transport/transport.h"

namespace transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testutil::Eventually;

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
    server = std::make_unique<Server>(loops.Loop(0), loops.Next(), pool, *tree->root, Options());
    ASSERT_FALSE(server->Listen("127.0.0.1", 0));
    port = server->Port();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    server->Close();
    loops.Stop();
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

  // Two loops, so that connections are served at once on different threads.
  testing::ServingLoops loops{2};
  asio::thread_pool pool{2};  // after the loops: joined before they go
  asio::io_context client_io;
  beast::flat_buffer buf;
  std::unique_ptr<testing::ServiceTree> tree;
  std::unique_ptr<Server> server;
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
  EXPECT_FALSE(
      middleware::validateJWT(middleware::LoginTokenKey("signing-key-for-tests", "admin", "s3cret"),
                              res.body())
          .err);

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
  EXPECT_EQ(res.result_int(), 201);  // passes the check
  EXPECT_EQ(res[http::field::content_type], "application/json");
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

// A body is framed one way only: a coding other than "chunked" alone, or
// both a coding and a length, gets one 400 and the connection closes, so a
// request hidden in the body is never run.
TEST_F(ServerTest, AmbiguousFramingGets400AndTheConnectionCloses) {
  const std::string inner = "GET /api/auth HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked_inner = "5\r\nhello\r\n0\r\n\r\n" + inner;
  struct Case {
    const char* framing;
    std::string body;
  } cases[] = {
      {"Transfer-Encoding: chunked, gzip\r\n", chunked_inner},
      {"Transfer-Encoding: gzip, chunked\r\n", chunked_inner},
      {"Transfer-Encoding: gzip\r\n", inner},
      {"Transfer-Encoding: identity\r\n", inner},
      {"Transfer-Encoding: Chunked\r\n", chunked_inner},
      {"Transfer-Encoding: chunked;x=1\r\n", chunked_inner},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked_inner},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked_inner},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunked_inner},
  };
  for (const Case& c : cases) {
    tcp::socket s = Connect();
    asio::write(s, asio::buffer("POST /api/auth HTTP/1.1\r\nHost: x\r\n" + std::string(c.framing) +
                                "\r\n" + c.body));
    std::string answer = ReadUntilClosed(s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.framing << answer;
    EXPECT_NE(answer.find("\r\n\r\nBad Request\n"), std::string::npos) << c.framing << answer;
    // One answer, then the end: the inner request got none.
    size_t answers = 0;
    for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos;
         at = answer.find("HTTP/1.1 ", at + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, 1u) << c.framing << answer;
    EXPECT_FALSE(answer.ends_with("<still open>")) << c.framing;
  }
  // "chunked" alone is read as before and the connection stays.
  tcp::socket s = Connect();
  asio::write(s,
              asio::buffer(std::string("POST /api/auth HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                       " chunked \r\n\r\n5\r\nhello\r\n0\r\n\r\n")));
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_TRUE(res.keep_alive());
  EXPECT_EQ(SendOn(s, Req(http::verb::get, "/api/auth")).result_int(), 405);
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

using testing::Answer;
using testing::Http;
using testing::LoopbackClient;

// Servers over routers of the test's own, on loops shaped like the
// service's (io_contexts with a concurrency hint of 1, each run by one
// thread) and a pool of two. Connections are handed to the loops in turn.
// What the sinks and the file answers of a test saw; shared with them, so
// that it outlives whichever of them ends last.
struct OffLoopSeen {
  std::atomic<int> handed{0};     // pieces of work handed to the test's threads
  std::atomic<int> waiting{0};    // pieces of work waiting at the gate
  std::atomic<int> misplaced{0};  // calls that ran elsewhere than where they should
  std::atomic<int> dropped{0};    // sinks destroyed
};

// Keeps the body it is given and answers its length and hash. Every call,
// its destructor included, checks that it runs where `here` says; a gated
// sink waits at the gate before it takes each piece.
class KeptBodySink : public BodySink {
 public:
  KeptBodySink(std::shared_ptr<OffLoopSeen> seen, WorkRunner runner, std::function<bool()> here,
               std::latch* gate)
      : seen_(std::move(seen)), runner_(std::move(runner)), here_(std::move(here)), gate_(gate) {}
  ~KeptBodySink() override {
    Note();
    seen_->dropped++;
  }
  WorkRunner Runner() const override { return runner_; }
  bool Write(std::string_view piece) override {
    Note();
    if (gate_) {
      seen_->waiting++;
      gate_->wait();
      seen_->waiting--;
    }
    body_.append(piece);
    return true;
  }
  void Finish(const base::Error& err, Response& res) override {
    Note();
    res.status = err ? 400 : 201;
    res.body = std::to_string(body_.size()) + " " + std::to_string(std::hash<std::string>{}(body_));
  }

 private:
  void Note() {
    if (!here_()) seen_->misplaced++;
  }

  std::shared_ptr<OffLoopSeen> seen_;
  WorkRunner runner_;
  std::function<bool()> here_;
  std::latch* gate_;
  std::string body_;
};

// The descriptor of a file answer; closed where `here` says.
struct KeptAnswerFd {
  int fd;
  std::shared_ptr<OffLoopSeen> seen;
  std::function<bool()> here;
  ~KeptAnswerFd() {
    if (!here()) seen->misplaced++;
    ::close(fd);
  }
};

// Handlers and checks record the threads they ran on.
class LoopServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Release();
    for (auto& s : servers) s->Close();
    if (loops) loops->Stop();
    pool.join();
    own.join();
    storage.join();
    servers.clear();
  }

  // `count` loops, each run by a thread of its own.
  void StartLoops(size_t count) { loops = std::make_unique<testing::ServingLoops>(count); }

  // A server on the loops (the acceptor on the first); its port.
  uint16_t Serve(const Router& r, asio::thread_pool* storage_pool = nullptr) {
    servers.push_back(std::make_unique<Server>(loops->Loop(0), loops->Next(), pool, r,
                                               ServerOptions{}, storage_pool));
    EXPECT_FALSE(servers.back()->Listen("127.0.0.1", 0));
    return servers.back()->Port();
  }

  // The loop that runs on the calling thread, or -1 (the pool, the test).
  int LoopOfThisThread() const { return loops ? loops->IndexOfThisThread() : -1; }
  void Record() {
    int loop = LoopOfThisThread();
    std::lock_guard lock(mu);
    ran_on.push_back(loop);
  }
  std::vector<int> TakeRanOn() {
    std::lock_guard lock(mu);
    return std::exchange(ran_on, {});
  }

  // The check of the routers: records its thread and refuses "Deny: yes".
  Middleware Check() {
    return [this](Handler next) -> Handler {
      return [this, next](const Request& req, Response& res) {
        Record();
        if (req.Header("Deny") == "yes") return WritePlainError(res, "Unauthorized", 401);
        next(req, res);
      };
    };
  }
  // Answers what it was given: method, path, parameter, query, a header and
  // the body, with a status and headers chosen by the method.
  Handler Echo() {
    return [this](const Request& req, Response& res) {
      Record();
      if (req.Param("id") == "throw") throw std::runtime_error("handler fault");
      res.status = req.method == "POST" ? 201 : req.method == "DELETE" ? 204 : 200;
      res.SetHeader("Content-Type", "text/plain; charset=utf-8");
      res.AddHeader("X-Seen", std::string(req.Header("X-Test")));
      res.AddHeader("X-Seen", req.Query("q"));
      if (res.status == 204) return;
      res.body = req.method + " " + req.path + " id=" + std::string(req.Param("id")) +
                 " q=" + req.Query("q") + " body=" + req.body;
    };
  }
  // Answers the index of the loop it ran on ("-1" off the loops).
  Handler Where() {
    return [this](const Request&, Response& res) {
      Record();
      res.body = std::to_string(LoopOfThisThread());
    };
  }

  // Lets the blocking handler go on; later calls do nothing.
  void Release() {
    if (!released.exchange(true)) gate.count_down();
  }

  std::unique_ptr<testing::ServingLoops> loops;
  asio::thread_pool pool{2};     // after the loops: joined before they go
  asio::thread_pool own{2};      // threads of a part's own, as the file area has
  asio::thread_pool storage{1};  // the database's, when a test gives it
  std::vector<std::unique_ptr<Server>> servers;

  std::mutex mu;
  std::vector<int> ran_on;  // guarded by mu

  std::latch gate{1};
  std::atomic<bool> released{false};
  std::atomic<bool> blocked{false};
  testing::LogGuard logs;
};

// Pieces of an answer made as the connection takes them, each call of next
// giving the next text of `parts`.
ResponsePieces PiecesOf(std::vector<std::string> parts, uint64_t size) {
  auto left = std::make_shared<std::vector<std::string>>(std::move(parts));
  return ResponsePieces{size, [left](std::string& piece) {
                          piece += left->front();
                          left->erase(left->begin());
                          return !left->empty();
                        }};
}

TEST_F(LoopServerTest, StorageRoutesAndTheirPiecesHoldOnlyTheStoragePool) {
  Router r;
  r.Handle(
      "GET", "/storage/wait",
      [this](const Request&, Response& res) {
        blocked = true;
        gate.wait();
        res.body = "stored";
      },
      RunOn::Storage);
  r.Handle(
      "GET", "/storage/pieces",
      [](const Request&, Response& res) {
        res.SetHeader("Content-Type", "application/json");
        res.pieces = PiecesOf({"[1,", "2,3", "]\n"}, 8);
      },
      RunOn::Storage);
  r.Handle(
      "GET", "/storage/short",
      [](const Request&, Response& res) {
        res.pieces = PiecesOf({"ab", "c"}, 10);
      },
      RunOn::Storage);
  r.Handle("GET", "/pool", Where(), RunOn::Pool);
  r.Handle("GET", "/loop", Where(), RunOn::Loop);
  StartLoops(1);
  uint16_t port = Serve(r, &storage);

  // Pieces make the body with the length they promised; the connection
  // carries the next request.
  {
    testing::LoopbackClient c(port);
    ASSERT_TRUE(c.Connected());
    for (int i = 0; i < 2; i++) {
      Answer a = c.Exchange("GET", "/storage/pieces");
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "[1,2,3]\n");
      EXPECT_NE(a.head.find("Content-Length: 8"), std::string::npos) << a.head;
    }
  }
  // Pieces that end short of their length end the connection: the client
  // never takes what it got for a whole answer.
  EXPECT_EQ(Http(port, "GET", "/storage/short", {}).status, 0);

  // The storage pool's one thread waits, with a second storage request and
  // pieces behind it: the other routes answer all the same.
  std::shared_ptr<void> open_on_exit(nullptr, [this](void*) { Release(); });
  auto held =
      std::async(std::launch::async, [&] { return Http(port, "GET", "/storage/wait", {}); });
  ASSERT_TRUE(Eventually([&] { return blocked.load(); }, 20s));
  auto queued =
      std::async(std::launch::async, [&] { return Http(port, "GET", "/storage/pieces", {}); });
  auto pooled = std::async(std::launch::async, [&] { return Http(port, "GET", "/pool", {}); });
  ASSERT_EQ(pooled.wait_for(20s), std::future_status::ready)
      << "a pool route waits behind the storage pool";
  EXPECT_EQ(pooled.get().body, "-1");
  EXPECT_EQ(Http(port, "GET", "/loop", {}).body, "0");
  EXPECT_EQ(queued.wait_for(0s), std::future_status::timeout);

  Release();
  EXPECT_EQ(held.get().body, "stored");
  EXPECT_EQ(queued.get().body, "[1,2,3]\n");
}

TEST_F(LoopServerTest, BlockedPoolHandlerLeavesItsLoopServing) {
  Router r;
  r.Handle(
      "GET", "/block",
      [this](const Request&, Response& res) {
        blocked = true;
        gate.wait();
        res.body = "released";
      },
      RunOn::Pool);
  r.Handle(
      "GET", "/fast", [](const Request&, Response& res) { res.body = "fast"; }, RunOn::Loop);
  r.Handle("GET", "/pool", Where(), RunOn::Pool);
  StartLoops(1);
  uint16_t port = Serve(r);

  LoopbackClient slow(port);
  ASSERT_TRUE(slow.Send("GET", "/block"));
  ASSERT_TRUE(Eventually([&] { return blocked.load(); }));

  // Another connection on the same loop, while the handler above still
  // waits: its loop route, and a pool route on the pool's other thread.
  LoopbackClient quick(port);
  for (int i = 0; i < 2; ++i) {
    Answer a = quick.Exchange("GET", "/fast");
    ASSERT_EQ(a.status, 200) << "not answered while the pool route waits";
    EXPECT_EQ(a.body, "fast");
  }
  Answer p = quick.Exchange("GET", "/pool");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "-1");

  Release();
  Answer a = slow.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "released");
  // The connection goes on after its pool route.
  EXPECT_EQ(slow.Exchange("GET", "/fast").body, "fast");
}

// The same requests through a router whose routes run on the loop and one
// whose routes run on the pool: the handlers see the same request, the
// answers are the same bytes, and the checks run where the handler runs.
TEST_F(LoopServerTest, PoolAndLoopRoutesSeeAndAnswerTheSame) {
  Router on_loop, on_pool;
  for (auto [r, where] : {std::pair{&on_loop, RunOn::Loop}, std::pair{&on_pool, RunOn::Pool}}) {
    r->Use(Check());
    r->Handle("GET", "/echo/{id}", Echo(), where);
    r->Handle("POST", "/echo/{id}", Echo(), where);
    r->Handle("PUT", "/echo/{id}", Echo(), where);
    r->Handle("DELETE", "/echo/{id}", Echo(), where);
  }
  StartLoops(1);
  uint16_t loop_port = Serve(on_loop);
  uint16_t pool_port = Serve(on_pool);

  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    std::string body;
    int want;
  } cases[] = {
      {"GET", "/echo/7?q=one%20two&q=3", {"X-Test: a"}, "", 200},
      {"POST", "/echo/cam%201", {"X-Test: b", "Content-Type: text/plain"}, "hello", 201},
      // More than one read of the connection.
      {"PUT", "/echo/7", {}, std::string(200000, 'x'), 200},
      {"DELETE", "/echo/7", {}, "", 204},
      // Refused by the check.
      {"GET", "/echo/7", {"Deny: yes"}, "", 401},
      // A failing handler costs its request only, wherever it runs.
      {"GET", "/echo/throw", {}, "", 500},
  };
  for (const Case& c : cases) {
    std::string name = c.method + " " + c.target;
    Answer from_loop = Http(loop_port, c.method, c.target, c.headers, c.body);
    std::vector<int> loop_threads = TakeRanOn();
    Answer from_pool = Http(pool_port, c.method, c.target, c.headers, c.body);
    std::vector<int> pool_threads = TakeRanOn();

    EXPECT_EQ(from_loop.status, c.want) << name;
    EXPECT_EQ(from_pool.status, c.want) << name;
    EXPECT_EQ(from_pool.head, from_loop.head) << name;
    EXPECT_EQ(from_pool.body, from_loop.body) << name;
    EXPECT_FALSE(loop_threads.empty()) << name;
    for (int t : loop_threads) EXPECT_EQ(t, 0) << name << ": a loop route off its loop";
    EXPECT_EQ(pool_threads.size(), loop_threads.size()) << name;
    for (int t : pool_threads) EXPECT_EQ(t, -1) << name << ": a pool route on a loop";
  }
  // What the handlers were given, checked once here (the same on both sides).
  Answer got = Http(pool_port, "POST", "/echo/cam%201?q=z", {"X-Test: b"}, "hello");
  EXPECT_EQ(got.body, "POST /echo/cam 1 id=cam 1 q=z body=hello");
  EXPECT_EQ(testing::LoopbackClient::HeaderValue(got.head, "X-Seen"), "b");
  EXPECT_EQ(logs.cap->Count("http server: handler failed"), 2);
}

// Streamed bodies and file answers that name threads of their own (as the
// file area's do) are written, read and released there alone: while every
// one of them waits on those threads, the pool stays free for the routes
// that need it, and the bodies and files then arrive whole and in order. A
// sink that names no threads still runs on the pool, and a sink whose
// client went away mid-body is dropped on its own threads.
TEST_F(LoopServerTest, BodiesAndFilesOnTheirOwnThreadsLeaveThePoolFree) {
  auto seen = std::make_shared<OffLoopSeen>();
  auto on_own = [this] { return own.get_executor().running_in_this_thread(); };
  auto on_pool = [this] { return pool.get_executor().running_in_this_thread(); };
  // Every piece of work waits at the gate until the test opens it.
  WorkRunner gated = [this, seen](std::function<void()> work) {
    seen->handed++;
    asio::post(own, [this, seen, work = std::move(work)] {
      seen->waiting++;
      gate.wait();
      seen->waiting--;
      work();
    });
  };
  WorkRunner ungated = [this, seen](std::function<void()> work) {
    seen->handed++;
    asio::post(own, std::move(work));
  };

  std::string content(size_t{1} << 20, '\0');  // four pieces of a body or a file answer
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 131 % 251);
  const std::string kept =
      std::to_string(content.size()) + " " + std::to_string(std::hash<std::string>{}(content));
  int memfd = ::memfd_create("answer", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  ASSERT_EQ(::write(memfd, content.data(), content.size()), static_cast<ssize_t>(content.size()));

  Router r;
  r.HandleStreamed(
      "POST", "/own",
      [this, seen, ungated, on_own](const Request&, Response& res) {
        res.body_sink = std::make_shared<KeptBodySink>(seen, ungated, on_own, &gate);
      },
      size_t{8} << 20);
  r.HandleStreamed(
      "POST", "/shared",
      [seen, on_pool](const Request&, Response& res) {
        res.body_sink = std::make_shared<KeptBodySink>(seen, WorkRunner{}, on_pool, nullptr);
      },
      size_t{8} << 20);
  r.Handle(
      "GET", "/file",
      [memfd, seen, on_own, gated, size = content.size()](const Request&, Response& res) {
        int fd = ::dup(memfd);
        res.file = ResponseFile{fd, size, std::make_shared<KeptAnswerFd>(fd, seen, on_own), gated};
      },
      RunOn::Loop);
  r.Handle("GET", "/pool", Where(), RunOn::Pool);
  StartLoops(1);
  uint16_t port = Serve(r);

  std::vector<std::future<Answer>> uploads, downloads;
  // The gate opens on every way out of the test, before the answers are
  // waited for, so that no session is left waiting at it.
  std::shared_ptr<void> open_on_exit(nullptr, [this](void*) { Release(); });
  for (int i = 0; i < 2; ++i) {
    uploads.push_back(
        std::async(std::launch::async, [&] { return Http(port, "POST", "/own", {}, content); }));
    downloads.push_back(
        std::async(std::launch::async, [&] { return Http(port, "GET", "/file", {}); }));
  }
  // Each upload's first piece and each download's first read was handed
  // over, and the test's two threads both wait at the gate.
  ASSERT_TRUE(Eventually([&] { return seen->handed == 4 && seen->waiting == 2; }, 10s))
      << "handed " << seen->handed << ", waiting " << seen->waiting;

  auto pooled = std::async(std::launch::async, [&] { return Http(port, "GET", "/pool", {}); });
  ASSERT_EQ(pooled.wait_for(10s), std::future_status::ready)
      << "a pool route waits for bodies and files that run elsewhere";
  EXPECT_EQ(pooled.get().body, "-1");
  auto shared =
      std::async(std::launch::async, [&] { return Http(port, "POST", "/shared", {}, content); });
  ASSERT_EQ(shared.wait_for(10s), std::future_status::ready) << "a sink of the pool's waits";
  Answer a = shared.get();
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, kept);
  EXPECT_EQ(seen->handed, 4) << "work was handed over before the gate opened";

  Release();
  for (auto& u : uploads) {
    Answer got = u.get();
    EXPECT_EQ(got.status, 201);
    EXPECT_EQ(got.body, kept);
  }
  for (auto& d : downloads) {
    Answer got = d.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, content);
  }
  // Two uploads of four pieces, their answers and their drops; two files of
  // four reads and their releases. A drop or a release is handed over once
  // its session is done with it, which may be just after the client has the
  // whole answer.
  EXPECT_TRUE(Eventually([&] { return seen->handed == 2 * (4 + 1) + 2 * (4 + 1); }, 10s))
      << "handed " << seen->handed;

  // A client that goes away mid-body gets no answer, and its sink is
  // dropped on the threads it named.
  {
    asio::io_context client;
    tcp::socket s(client);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer("POST /own HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Length: 1000000\r\n\r\n" +
                                std::string(1000, 'x')));
  }
  EXPECT_TRUE(Eventually([&] { return seen->dropped == 4; }, 10s)) << seen->dropped;
  EXPECT_EQ(seen->misplaced, 0);
  ::close(memfd);
}

TEST_F(LoopServerTest, ConnectionsAreSpreadOverTheLoopsInTurn) {
  Router r;
  r.Handle("GET", "/where", Where(), RunOn::Loop);
  r.Handle("GET", "/pool/where", Where(), RunOn::Pool);
  StartLoops(3);
  uint16_t port = Serve(r);

  std::vector<std::unique_ptr<LoopbackClient>> conns;
  for (int k = 0; k < 7; ++k) {
    conns.push_back(std::make_unique<LoopbackClient>(port));
    LoopbackClient& c = *conns.back();
    std::string want = std::to_string(k % 3);
    EXPECT_EQ(c.Exchange("GET", "/where").body, want) << "connection " << k;
    EXPECT_EQ(c.Exchange("GET", "/pool/where").body, "-1") << "connection " << k;
    // Back from the pool, the connection is on its own loop again.
    EXPECT_EQ(c.Exchange("GET", "/where").body, want) << "connection " << k;
  }
}

// Connections opened together while the acceptor's loop is busy are taken
// in one go, not one per round of that loop: counted in rounds of a handler
// that queues itself again, the last of them is answered within a few
// rounds (one accept a round would take a round per connection).
TEST_F(LoopServerTest, ConnectionsWaitingTogetherAreAcceptedTogether) {
  constexpr int kConns = 48;
  std::atomic<int> rounds{0}, rounds_at_answer{0};
  std::atomic<bool> spinning{true}, spun{false};
  Router r;
  r.Handle(
      "GET", "/round",
      [&](const Request&, Response& res) {
        int now = rounds.load();
        if (now > rounds_at_answer.load()) rounds_at_answer = now;
        res.body = "ok";
      },
      RunOn::Loop);
  StartLoops(1);
  uint16_t port = Serve(r);
  // The loop is held while the connections open and their requests wait.
  asio::post(loops->Loop(0), [this] { gate.wait(); });
  std::function<void()> spin = [&] {
    rounds++;
    if (spinning) return asio::post(loops->Loop(0), spin);
    spun = true;
  };
  asio::post(loops->Loop(0), spin);

  std::vector<std::unique_ptr<LoopbackClient>> conns;
  for (int k = 0; k < kConns; ++k) {
    conns.push_back(std::make_unique<LoopbackClient>(port));
    ASSERT_TRUE(conns.back()->Send("GET", "/round")) << "connection " << k;
  }
  Release();
  for (int k = 0; k < kConns; ++k) {
    Answer a = conns[static_cast<size_t>(k)]->Read();
    EXPECT_EQ(a.status, 200) << "connection " << k;
    EXPECT_EQ(a.body, "ok") << "connection " << k;
  }
  spinning = false;
  ASSERT_TRUE(Eventually([&] { return spun.load(); }));
  EXPECT_LT(rounds_at_answer.load(), kConns / 4);
}

// Connections served at once on several loops, each run by its own thread:
// every connection's requests, pool and loop routes alike, are answered in
// order and whole.
TEST_F(LoopServerTest, SeveralLoopsServeConcurrentConnections) {
  Router r;
  r.Handle("POST", "/loop/{id}", Echo(), RunOn::Loop);
  r.Handle("POST", "/pool/{id}", Echo(), RunOn::Pool);
  StartLoops(3);
  uint16_t port = Serve(r);

  constexpr int kClients = 8, kRequests = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      LoopbackClient c(port);
      for (int j = 0; j < kRequests; ++j) {
        std::string side = j % 2 ? "pool" : "loop";
        std::string id = std::to_string(i) + "-" + std::to_string(j);
        std::string body(1000 + static_cast<size_t>(j), 'a' + static_cast<char>(i));
        Answer a = c.Exchange("POST", "/" + side + "/" + id, {}, body);
        if (a.status != 201 ||
            a.body != "POST /" + side + "/" + id + " id=" + id + " q= body=" + body)
          ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace transport
