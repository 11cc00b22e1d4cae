// Shared setup of the stream and profile route tests: a scratch folder with a
// real database and configuration file, the engine's loop, empty process
// table and profile list, and the service's router reached with a login
// token (/api) or the API key (/api/v1). Not thread-safe.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../test_util.h"
#include "base/json.h"
#include "config/config.h"
#include "database/database.h"
#include "ffrule/ffprocess/timings.h"
#include "ffrule/ffprofile/ffprofile.h"
#include "ffrule/runtime/runtime.h"
#include "ffrule/storage/storage.h"
#include "transport/middleware/jwt.h"
#include "transport/middleware/middleware.h"
#include "transport/rest/rest.h"
#include "transport/transport.h"

namespace transport::rest::testing {

using namespace std::chrono_literals;

// Polls `cond` until it holds or `bound` passes.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = 30s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

inline boost::json::value Json(const std::string& text) {
  auto [v, err] = base::ParseJson(text);
  EXPECT_FALSE(err) << text;
  return v;
}

// A real ffmpeg run that goes on until it is stopped: ten small frames a
// second into the null muxer.
constexpr const char* kFfmpegCommand =
    "ffmpeg -nostdin -re -f lavfi -i testsrc=size=160x120:rate=10 -f null -";

constexpr const char* kApiKey = "route-test-key";

// The engine's loop threads must be joined before the program exits.
class StopRuntimeAtExit : public ::testing::Environment {
 public:
  void TearDown() override { ffrule::runtime::Runtime::Stop(); }
};
inline auto* const kStopRuntimeAtExit = ::testing::AddGlobalTestEnvironment(new StopRuntimeAtExit);

class RouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ffrule::runtime::Runtime::Start(4); }

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ffv_routes.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    database::Start(dir_ + "/data/ffv.db");
    config_dir_ = dir_ + "/cfg";
    config_path_ = config_dir_ + "/config.json";
    std::filesystem::create_directories(config_dir_);
    std::ofstream(config_path_) << "{}";
    ASSERT_FALSE(config::LoadConfig(config_path_));
    // Start from an empty profile list rather than the built-in one.
    ffrule::ffprofile::ResetForTest();
    ffrule::ffprofile::SetMainApplication("ffmpeg");
    ffrule::storage::ResetForTest();
    ffrule::ffprocess::Timings t;
    t.PipeGrace = 1s;
    ffrule::ffprocess::SetTimings(t);

    middleware::SetTokenSigningKey("route-test-signing-key");
    middleware::SetCurrentAPIKey(kApiKey);
    HandlerOptions o;
    o.log.writer = [](std::string_view) {};
    o.not_found = [](const Request&, Response& res) { res.body = "shell"; };
    root_ = SetHandlers(std::move(o));
    auto [token, err] = middleware::GenerateJWT("admin");
    ASSERT_FALSE(err);
    bearer_ = "Bearer " + token;
  }

  void TearDown() override {
    ffrule::storage::ResetForTest();
    ffrule::ffprofile::ResetForTest();
    ffrule::ffprocess::SetTimings({});
    config::ResetForTest();
    middleware::SetTokenSigningKey("");
    middleware::SetCurrentAPIKey("");
    std::filesystem::remove_all(dir_);
  }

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

  static int64_t AddProfile(const std::string& name, const std::string& command = kFfmpegCommand) {
    auto p = std::make_shared<ffrule::ffprofile::Profile>();
    p->Name = name;
    p->Command = command;
    return ffrule::ffprofile::AddProfile(p);
  }

  // Makes every later configuration save fail: the file's folder becomes a
  // plain file, so not even root can write below it.
  void BreakConfigSaves() {
    std::filesystem::remove_all(config_dir_);
    std::ofstream(config_dir_) << "not a folder";
  }

  transport::testing::LogGuard logs_;
  std::string dir_;
  std::string config_dir_;
  std::string config_path_;
  std::unique_ptr<Router> root_;
  std::string bearer_;
};

}  // namespace transport::rest::testing
