// The stream routes end to end: the real server on loopback with the real
// router, the log receiver and ffmpeg, driven over plain sockets. The server
// runs as in the service: one single-threaded loop and a blocking pool.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "../loopback_client.h"
#include "base/base64.h"
#include "base/context.h"
#include "ffrule/ffprocess/ffproc.h"
#include "models/logs/logs.h"
#include "route_env.h"
#include "testutil/slurp.h"
#include "transport/server.h"

namespace transport::rest {
namespace {

using testing::Json;
using testutil::Eventually;
using transport::testing::Answer;
using transport::testing::Http;
using namespace std::chrono_literals;

class LoopbackTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    // Lines reach the database within a fifth of a second.
    receiver_ = std::make_unique<models::logs::LogReceiver>(
        Env().Channel(), Db(), Env().Push(), Table(),
        models::logs::Timings{100ms, 200ms, 1000, 5000});
    logs_ctx_ = base::Context::Make();
    ASSERT_FALSE(receiver_->Start(logs_ctx_));
    server_ = std::make_unique<testing::LoopbackServer>(*root_);
    ASSERT_FALSE(server_->Listen());
    port_ = server_->Port();
  }
  void TearDown() override {
    server_.reset();
    EXPECT_TRUE(Table().DeleteAll(true));  // no stream offers lines any more
    logs_ctx_->Cancel();
    receiver_->Join();
    receiver_.reset();
    RouteTest::TearDown();
  }

  Answer Ui(const std::string& method, const std::string& target, const std::string& body = "") {
    return Http(port_, method, target, {"Authorization: Bearer " + token_}, body);
  }
  Answer Machine(const std::string& method, const std::string& target,
                 const std::string& body = "") {
    return Http(port_, method, target, {std::string("api_key: ") + testing::kApiKey}, body);
  }
  // The id of the profile named `name` in a profile list body.
  static int64_t ProfileId(const std::string& list, const std::string& name) {
    auto v = Json(list);
    for (const auto& el : v.as_array()) {
      if (el.at("profile").at("name").as_string() == name) return el.at("id").as_int64();
    }
    return 0;
  }
  // Whether a log query body holds a line of ffmpeg's own output.
  static bool HasFfmpegLine(const Answer& a) {
    if (a.status != 201 || a.body == "null\n") return false;
    auto v = Json(a.body);
    for (const auto& l : v.as_array()) {
      if (l.at("message").as_string().find("Input #0, lavfi") != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<models::logs::LogReceiver> receiver_;
  std::shared_ptr<base::Context> logs_ctx_;
  std::unique_ptr<testing::LoopbackServer> server_;
  uint16_t port_ = 0;
  std::string token_;
};

TEST_F(LoopbackTest, WebUiRunsAStreamAndReadsItsLog) {
  Answer login = Http(port_, "POST", "/api/auth",
                      {"Authorization: Basic " + base::Base64Encode("admin:s3cret")});
  ASSERT_EQ(login.status, 200);
  token_ = login.body;
  EXPECT_EQ(Http(port_, "GET", "/api/processes/", {}).status, 401);

  std::string profile_body =
      std::string(R"({"name":"loop","command":")") + testing::kFfmpegCommand + "\"}";
  ASSERT_EQ(Ui("POST", "/api/profiles/", profile_body).status, 201);
  int64_t profile = ProfileId(Ui("GET", "/api/profiles/").body, "loop");
  ASSERT_GT(profile, 0);

  Answer refused = Ui("POST", "/api/processes/", R"({"id":3,"name":"x","profile":1})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.head.find("Content-Type: application/problem+json"), std::string::npos);

  Answer created =
      Ui("POST", "/api/processes/",
         R"({"name":"loop cam","restart_time":-1,"profile":)" + std::to_string(profile) + "}");
  ASSERT_EQ(created.status, 201) << created.body;
  int64_t id = Json(created.body).at("id").as_int64();
  std::string base = "/api/processes/" + std::to_string(id);

  Answer started = Ui("POST", base + "/start");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, R"({"message":"process successfully started"})"
                          "\n");
  ASSERT_TRUE(Eventually([&] { return HasFfmpegLine(Ui("POST", base + "/log/-1", "{}")); }, 60s));
  Answer two = Ui("POST", base + "/log/2", "{}");
  EXPECT_EQ(two.status, 201);
  EXPECT_EQ(Json(two.body).as_array().size(), 2u);

  EXPECT_EQ(Ui("POST", base + "/stop").body, R"({"message":"process successfully stopped"})"
                                             "\n");
  // The run's end is stored as an event with a report under its id.
  int64_t end = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        Answer a = Ui("GET", base + "/stream_events");
        if (a.status != 201 || a.body == "null\n") return false;
        auto events = Json(a.body);
        const auto& last = events.as_array().back();
        if (last.at("event").as_int64() != 2) return false;
        end = last.at("id").as_int64();
        return true;
      },
      60s));
  Answer report = Ui("GET", "/api/processes/" + std::to_string(end) + "/reports");
  ASSERT_EQ(report.status, 201) << report.body;
  EXPECT_EQ(Json(report.body).at("process_name").as_string(), "loop cam");
  EXPECT_FALSE(Json(report.body).at("lines").as_array().empty());

  Answer deleted = Ui("DELETE", base);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(Ui("GET", base).body, "null\n");
  EXPECT_EQ(Ui("GET", "/api/processes/").body, "null\n");
}

TEST_F(LoopbackTest, MachineApiRunsRestartsAndDeletesAStream) {
  EXPECT_EQ(Http(port_, "GET", "/api/v1/processes/", {"api_key: wrong"}).status, 401);
  std::string profile_body =
      std::string(R"({"name":"machine","command":")") + testing::kFfmpegCommand + "\"}";
  ASSERT_EQ(Machine("POST", "/api/v1/profiles/", profile_body).status, 201);
  int64_t profile = ProfileId(Machine("GET", "/api/v1/profiles/").body, "machine");
  ASSERT_GT(profile, 0);

  Answer created = Machine("POST", "/api/v1/processes/",
                           R"({"name":"m cam","group":"m","restart_time":-1,"profile":)" +
                               std::to_string(profile) + "}");
  ASSERT_EQ(created.status, 201) << created.body;
  int64_t id = Json(created.body).at("id").as_int64();
  std::string base = "/api/v1/processes/" + std::to_string(id);
  EXPECT_EQ(Json(Machine("GET", "/api/v1/processes/?group=m").body).as_array().size(), 1u);

  auto pid = [&]() -> int64_t {
    Answer a = Machine("GET", base + "/status");
    if (a.status != 200 || a.body == "null\n") return 0;
    auto v = Json(a.body);
    const auto& state = v.at("state");
    return state.is_null() ? 0 : state.at("pid").as_int64();
  };
  EXPECT_EQ(Machine("POST", base + "/start").body, R"({"message":"process successfully started"})"
                                                   "\n");
  int64_t first = 0;
  ASSERT_TRUE(Eventually([&] { return (first = pid()) > 0; }, 60s));
  // The run's own output reaches the stored log.
  std::string log = "/api/processes/" + std::to_string(id) + "/log/-1";
  token_ = middleware::GenerateJWT(middleware::LoginTokenKey(Env().Checks()), "admin").value;
  ASSERT_TRUE(Eventually([&] { return HasFfmpegLine(Ui("POST", log, "{}")); }, 60s));

  EXPECT_EQ(Machine("POST", base + "/restart").body,
            R"({"message":"process successfully restarted"})"
            "\n");
  ASSERT_TRUE(Eventually(
      [&] {
        int64_t p = pid();
        return p > 0 && p != first;
      },
      60s));
  EXPECT_TRUE(Table().GetProcess(id)->IsActive);

  EXPECT_EQ(Machine("POST", base + "/stop").body, R"({"message":"process successfully stopped"})"
                                                  "\n");
  ASSERT_TRUE(Eventually([&] { return pid() == 0; }, 60s));
  EXPECT_EQ(Machine("DELETE", base).status, 204);
  EXPECT_EQ(Machine("GET", base).body, "null\n");
  EXPECT_EQ(Machine("GET", "/api/v1/processes/").body, "[]\n");
}

// A configuration save that is held up (here by the test holding the
// configuration's lock, which every save takes) holds a pool thread, never
// the loop: the reads of streams and profiles on the same single loop are
// answered meanwhile, and the save completes once the lock is free.
TEST_F(LoopbackTest, HeldConfigurationSaveLeavesTheLoopReadsAnswered) {
  token_ = middleware::GenerateJWT(middleware::LoginTokenKey(Env().Checks()), "admin").value;
  int64_t profile = AddProfile("held");
  std::string body = R"({"name":"held cam","profile":)" + std::to_string(profile) + "}";

  std::optional<config::ConfigStore::Locked> held(Env().Store().Lock());
  Answer created;
  std::atomic<bool> post_done{false};
  std::thread post([&] {
    created = Ui("POST", "/api/processes/", body);
    post_done = true;
  });
  // The stream joins the table before the save; from then on its handler
  // waits for the lock.
  ffrule::storage::DescPtr desc;
  bool reached = Eventually([&] {
    desc = Table().FindProcessByName("held cam");
    return desc != nullptr;
  });
  EXPECT_TRUE(reached);
  if (reached) {
    std::string id = std::to_string(desc->Id);
    struct Case {
      bool machine;  // the machine API's key, else the login token
      std::string target;
      std::string want;  // in the body
    } cases[] = {
        {false, "/api/processes/", "\"held cam\""},
        {false, "/api/processes/" + id, "\"held cam\""},
        {false, "/api/profiles/", "\"held\""},
        {false, "/api/triggers/list", "["},
        {true, "/api/v1/processes/status", "\"held cam\""},
        {true, "/api/v1/processes/" + id + "/status", "\"held cam\""},
        {true, "/api/v1/processes/", "\"held cam\""},
        {true, "/api/v1/profiles/", "\"held\""},
    };
    for (const Case& c : cases) {
      Answer a = c.machine ? Machine("GET", c.target) : Ui("GET", c.target);
      EXPECT_EQ(a.status, 200) << c.target;
      if (a.status == 0) break;  // not answered within the client's limit; the rest would wait too
      EXPECT_NE(a.body.find(c.want), std::string::npos) << c.target << ": " << a.body;
    }
    EXPECT_FALSE(post_done) << "the save went through while its lock was held";
  }
  held.reset();
  post.join();
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_NE(testutil::Slurp(config_path_).find("held cam"), std::string::npos);
}

// The status routes served as in the service, on the runtime's serving
// loops (threads that must never wait for a stream's loop), with the list
// push ticking and nobody connected: the streams' loops read no child on a
// pace, yet every status answer shows what a child uses now.
class ServingLoopsTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    ffrule::ffprocess::Timings t = testutil::QuickStops();
    t.MetricsPace = 50ms;  // a stream read on a pace shows it ten times a second
    Rebuild({testing::RouteConfig(), t});
    auto& rt = Env().Runtime();
    server_ = std::make_unique<Server>(
        rt.ServeLoop(0), [&rt]() -> boost::asio::io_context& { return rt.NextServeLoop(); },
        rt.Blocking(), *root_);
    ASSERT_FALSE(server_->Listen("127.0.0.1", 0));
    ctx_ = base::Context::Make();
    ASSERT_FALSE(Env().Services().LoadProcess(rt.Loop(0), ctx_, 50ms));
    Env().Profiles().SetMainApplication("/bin/sh");
    // Small at its start, then some 40 MB larger a moment later, and quiet:
    // the reading at the start does not show what it uses afterwards.
    grows_ = AddProfile("grows",
                        "-c \"sleep 0.2; x=$(head -c 40000000 /dev/zero | tr -c x x); "
                        "while :; do sleep 1; done\"");
    token_ = middleware::GenerateJWT(middleware::LoginTokenKey(Env().Checks()), "admin").value;
  }
  void TearDown() override {
    ctx_->Cancel();
    server_->Close();
    EXPECT_TRUE(Eventually([&] { return tree_->hub.ClientCount() == 0; }, 15s));
    EXPECT_TRUE(Table().DeleteAll(true));
    server_.reset();
    RouteTest::TearDown();
  }

  // A running stream of the growing child, its record and its id.
  std::pair<std::shared_ptr<ffrule::ffprocess::FFproc>, int64_t> Start(const std::string& name) {
    auto d = std::make_shared<ffrule::ffprocess::ProcDesc>();
    d->Name = name;
    d->Profile = grows_;
    d->IsActive = true;
    d->RestartTime = -1;
    auto [id, err] = Table().AddProcess(d);
    EXPECT_FALSE(err);
    auto proc = Table().GetFFproc(id);
    EXPECT_TRUE(proc);
    if (proc) {
      EXPECT_TRUE(Eventually([&] { return proc->GetPID().has_value(); }, 20s));
    }
    return {proc, id};
  }
  // Whether the stream's loop published nothing over `window`: it read
  // its child's metrics on no pace, and nothing else changed.
  static bool Still(const ffrule::ffprocess::FFproc& p, std::chrono::milliseconds window) {
    auto view = p.Published();
    std::this_thread::sleep_for(window);
    return p.Published() == view;
  }
  // Waits until the stream has gone quiet (a few paces without a reading),
  // then whether it stays so for several more.
  static bool Quiet(const ffrule::ffprocess::FFproc& p) {
    if (!Eventually([&] { return Still(p, 300ms); }, 20s)) return false;
    return Still(p, 1500ms);
  }
  // The resident memory of stream `id` in a status answer's body (a list or
  // one record), or -1.
  static int64_t Rss(const std::string& body, int64_t id) {
    auto v = Json(body);
    const boost::json::value* row = nullptr;
    if (v.is_array()) {
      for (const auto& el : v.as_array()) {
        if (el.at("id").as_int64() == id) row = &el;
      }
    } else if (v.is_object()) {
      row = &v;
    }
    if (!row || row->at("state").is_null()) return -1;
    return row->at("state").at("rss").to_number<int64_t>();
  }

  uint16_t port() const { return server_->Port(); }

  std::unique_ptr<Server> server_;
  std::shared_ptr<base::Context> ctx_;
  int64_t grows_ = 0;
  std::string token_;
};

TEST_F(ServingLoopsTest, UnheardStreamsAreNotReadYetStatusAnswersAreCurrent) {
  struct Case {
    const char* route;
    bool machine;  // the machine API's key, else the login token
  } cases[] = {
      {"/api/v1/processes/status", true},
      {"/api/processes/", false},
      {"/api/v1/processes/{id}/status", true},
  };
  for (const Case& c : cases) {
    auto [proc, id] = Start(std::string("cam for ") + c.route);
    ASSERT_TRUE(proc);
    // Nobody connected: once started the stream is read no more, however
    // long the push ticks.
    EXPECT_TRUE(Quiet(*proc)) << c.route;
    std::string target = c.route;
    if (auto at = target.find("{id}"); at != std::string::npos) {
      target.replace(at, 4, std::to_string(id));
    }
    Answer a = c.machine
                   ? Http(port(), "GET", target, {std::string("api_key: ") + testing::kApiKey})
                   : Http(port(), "GET", target, {"Authorization: Bearer " + token_});
    ASSERT_EQ(a.status, 200) << c.route;
    // The child's memory as it is now, not as the reading at its start saw it.
    EXPECT_GT(Rss(a.body, id), 30'000'000) << c.route << ": " << a.body;
  }
}

TEST_F(ServingLoopsTest, AClientThatJoinsGetsTheListPushedAgain) {
  auto [proc, id] = Start("pushed cam");
  ASSERT_TRUE(proc);
  ASSERT_TRUE(Quiet(*proc));

  namespace beast = boost::beast;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
  ws.set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::request_type& r) { r.set("X-API-Key", testing::kApiKey); }));
  ws.handshake("127.0.0.1", "/ws");
  // The list comes within a few ticks, showing the child as it is now.
  int64_t rss = -1;
  for (int i = 0; i < 200 && rss < 0; i++) {
    beast::flat_buffer b;
    ws.read(b);
    auto v = Json(beast::buffers_to_string(b.data()));
    if (!v.at("dp").is_null()) rss = Rss(boost::json::serialize(v.at("dp")), id);
  }
  EXPECT_GT(rss, 30'000'000);
  // While it listens, the child is read on every pace.
  EXPECT_FALSE(Still(*proc, 500ms));
  ws.close(beast::websocket::close_code::normal);
  beast::flat_buffer rest;
  boost::system::error_code ec;
  while (!ec) ws.read(rest, ec);
  ASSERT_TRUE(Eventually([&] { return tree_->hub.ClientCount() == 0; }, 15s));
  // Gone again: so are the readings.
  EXPECT_TRUE(Quiet(*proc));
}

}  // namespace
}  // namespace transport::rest
