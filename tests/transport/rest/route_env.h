// Shared setup of the stream and profile route tests: a scratch folder with a
// real database and configuration file, the engine's loops, an empty process
// table and profile list, and the service's router reached with a login
// token (/api) or the API key (/api/v1); and the real server on loopback
// over such a router, for the tests that go through sockets. Not
// thread-safe: set up, used and torn down on the test's thread.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../service_tree.h"
#include "../test_util.h"
#include "base/error.h"
#include "base/json.h"
#include "base/loop_picker.h"
#include "ffrule/ffprofile/ffprofile.h"
#include "testutil/eventually.h"
#include "transport/middleware/jwt.h"
#include "transport/middleware/middleware.h"
#include "transport/server.h"
#include "transport/transport.h"

namespace transport::rest::testing {

using namespace std::chrono_literals;
using testutil::Eventually;

inline boost::json::value Json(const std::string& text) {
  auto [v, err] = base::ParseJson(text);
  EXPECT_FALSE(err) << text;
  return v;
}

// The problem-details body that the routes answer for a refusal.
inline std::string Problem(int status, const char* title, const std::string& detail) {
  return std::string(R"({"type":"about:blank","title":")") + title + R"(","status":)" +
         std::to_string(status) + R"(,"detail":")" + detail + "\"}\n";
}
inline std::string BadRequest(const std::string& detail) {
  return Problem(400, "Bad Request", detail);
}

// A real ffmpeg run that goes on until it is stopped: ten small frames a
// second into the null muxer.
constexpr const char* kFfmpegCommand =
    "ffmpeg -nostdin -re -f lavfi -i testsrc=size=160x120:rate=10 -f null -";

constexpr const char* kApiKey = "route-test-key";
constexpr const char* kSigningKey = "route-test-signing-key";

// The configuration the route tests start from: the keys the requests use
// and a login.
inline std::string RouteConfig() {
  return std::string(R"({"api_key":")") + kApiKey + R"(","token_signing_key":")" + kSigningKey +
         R"(","user":"admin","password":"s3cret"})";
}

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override { Rebuild({RouteConfig()}); }
  void TearDown() override { tree_.reset(); }

  // Builds the service anew from `o` (the old one ends first).
  void Rebuild(testutil::ServiceEnvOptions o) {
    tree_.reset();
    HandlerOptions h;
    h.log.writer = [](std::string_view) {};
    h.not_found = [](const Request&, Response& res) { res.body = "shell"; };
    h.long_storage = long_storage_;
    tree_ = std::make_unique<transport::testing::ServiceTree>(std::move(o), std::move(h));
    root_ = tree_->root.get();
    dir_ = Env().Dir();
    config_path_ = Env().ConfigPath();
    Env().Profiles().SetMainApplication("ffmpeg");
    auto [token, err] = middleware::GenerateJWT(middleware::LoginTokenKey(Env().Checks()), "admin");
    ASSERT_FALSE(err);
    bearer_ = "Bearer " + token;
  }

  testutil::ServiceEnv& Env() { return tree_->env; }
  ffrule::storage::ProcessTable& Table() { return Env().Table(); }
  database::Database& Db() { return Env().Db(); }

  // A request of the web UI's API, with the login token.
  Response Api(std::string method, std::string_view uri, std::string body = "") {
    return transport::testing::Call(*root_, std::move(method), uri, {{"Authorization", bearer_}},
                                    std::move(body));
  }
  // A request of the machine API, with the API key.
  Response V1(std::string method, std::string_view uri, std::string body = "") {
    return transport::testing::Call(*root_, std::move(method), uri, {{"api_key", kApiKey}},
                                    std::move(body));
  }

  int64_t AddProfile(const std::string& name, const std::string& command = kFfmpegCommand) {
    auto p = std::make_shared<ffrule::ffprofile::Profile>();
    p->Name = name;
    p->Command = command;
    return Env().Profiles().AddProfile(p);
  }

  // Makes every later configuration save fail.
  void BreakConfigSaves() { Env().BreakConfigSaves(); }

  // Where log clears run; a test sets it before SetUp (none: with the route).
  WorkRunner long_storage_;
  transport::testing::LogGuard logs_;
  std::unique_ptr<transport::testing::ServiceTree> tree_;
  Router* root_ = nullptr;
  std::string dir_;
  std::string config_path_;
  std::string bearer_;
};

// The real server over `router` on 127.0.0.1, run as in the service: one
// single-threaded loop that accepts and serves every connection, and a
// blocking pool of two threads.
class LoopbackServer {
 public:
  explicit LoopbackServer(const Router& router, ServerOptions o = {})
      : server_(loop_, Picker(), pool_, router, o) {}
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens on a free port and starts the loop's thread.
  base::Error Listen() {
    if (auto err = server_.Listen("127.0.0.1", 0)) return err;
    thread_ = std::thread([this] { loop_.run(); });
    return {};
  }
  uint16_t Port() const { return server_.Port(); }
  // Hands every connection to the loop: for another server on the same loop.
  base::LoopPicker Picker() {
    return [this]() -> boost::asio::io_context& { return loop_; };
  }
  boost::asio::io_context& Loop() { return loop_; }
  boost::asio::thread_pool& Pool() { return pool_; }
  // Stops accepting, stops the loop and joins it and the pool; later calls
  // do nothing.
  void Stop() {
    server_.Close();
    loop_.stop();
    if (thread_.joinable()) thread_.join();
    pool_.join();
  }

 private:
  boost::asio::io_context loop_{1};
  boost::asio::thread_pool pool_{2};
  Server server_;
  std::thread thread_;
};

}  // namespace transport::rest::testing
