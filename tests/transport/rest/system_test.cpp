// The system routes on both APIs: the version record, this host's metrics
// through the sampler start-up gives, and the uptime tree from the real
// up/down log with the children's trees nested. Errors are plain text.
#include "transport/rest/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <thread>

#include "help/help.h"
#include "models/system/uptime.h"
#include "route_env.h"

namespace transport::rest {
namespace {

using namespace testing;
using models::system::UptimePercet;

// Children that answer from a thread of their own, as the live registry
// does; the threads are joined before the pool they post to goes away.
class Children : public models::system::ChildServers {
 public:
  std::vector<UptimePercet> trees;
  ~Children() override { Join(); }
  void GetNestedServersUptimes(std::function<void(std::vector<UptimePercet>)> done) override {
    std::lock_guard lock(mu_);
    threads_.emplace_back([done, t = trees] { done(t); });
  }
  void Join() {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  void GetServerStateLog(
      int64_t, int, int,
      std::function<void(base::Result<models::system::ServerStateLogPage>)> done) override {
    done({{}, base::Error::New("server not found")});
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

class SystemRoutesTest : public ::testing::Test {
 protected:
  void Build(bool with_sampler, bool unopened_db = false) {
    root_.reset();
    hub_.reset();
    state_.reset();
    env_.reset();
    env_ = std::make_unique<testutil::ServiceEnv>(
        testutil::ServiceEnvOptions{RouteConfig(), testutil::QuickStops(), true, unopened_db});
    models::system::HostMetricsSampler sampler;
    if (with_sampler) {
      sampler = [this]() -> base::Result<std::string> {
        samples_++;
        if (fail_) return {"", base::Error::New("read /proc/stat: no such file")};
        return {R"({"cpu_usage":3})", {}};
      };
    }
    state_ = std::make_unique<models::system::SystemState>(
        env_->Db(), &children_,
        [this](std::function<void()> work) { boost::asio::post(pool_, std::move(work)); }, sampler);
    HandlerOptions h;
    h.log.writer = [](std::string_view) {};
    h.not_found = [](const Request&, Response& res) { res.body = "shell"; };
    h.system = state_.get();
    hub_ = std::make_unique<socket::Hub>(env_->Push());
    root_ = SetHandlers(env_->Services(), env_->Checks(), *hub_, std::move(h));
    auto [token, err] = middleware::GenerateJWT(middleware::LoginTokenKey(env_->Checks()), "admin");
    ASSERT_FALSE(err);
    bearer_ = "Bearer " + token;
  }
  void SetUp() override { Build(true); }
  void TearDown() override {
    children_.Join();
    pool_.join();
    root_.reset();
    hub_.reset();
    state_.reset();
    env_.reset();
  }
  // The same request through both APIs.
  std::vector<Response> Both(std::string_view path) {
    return {transport::testing::Call(*root_, "GET", "/api/system" + std::string(path),
                                     {{"Authorization", bearer_}}),
            transport::testing::Call(*root_, "GET", "/api/v1/system" + std::string(path),
                                     {{"api_key", kApiKey}})};
  }

  transport::testing::LogGuard logs_;
  boost::asio::thread_pool pool_{1};
  Children children_;
  std::atomic<int> samples_{0};
  std::atomic<bool> fail_{false};
  std::unique_ptr<testutil::ServiceEnv> env_;
  std::unique_ptr<models::system::SystemState> state_;
  std::unique_ptr<socket::Hub> hub_;
  std::unique_ptr<Router> root_;
  std::string bearer_;
};

TEST_F(SystemRoutesTest, VersionOnlyInTheMachineApi) {
  auto res = Both("/version");
  EXPECT_EQ(res[0].body, "shell");
  EXPECT_EQ(res[1].status, 201);
  EXPECT_EQ(res[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(res[1].body, base::ToJson(help::GetAbout()) + "\n");
  std::vector<std::string> keys;
  auto about = Json(res[1].body);
  for (const auto& kv : about.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_name", "version", "commit", "date", "bin",
                                            "user_agent"}));
}

TEST_F(SystemRoutesTest, MetricsFreshEachCallAndPlainTextErrors) {
  for (const Response& r : Both("/metrics")) {
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "{\"cpu_usage\":3}\n");
  }
  EXPECT_EQ(samples_, 2);
  fail_ = true;
  for (const Response& r : Both("/metrics")) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "read /proc/stat: no such file\n");
  }
  // The sample takes a second: never on a loop thread.
  EXPECT_EQ(root_->Resolve("GET", "/api/v1/system/metrics").run_on, RunOn::Pool);
  // The uptime holds no thread while it waits: it starts on the loop and
  // answers later.
  EXPECT_EQ(root_->Resolve("GET", "/api/system/uptime").run_on, RunOn::Loop);

  // Without a sampler there is no metrics route.
  Build(false);
  EXPECT_EQ(Both("/metrics")[1].body, "shell");
}

TEST_F(SystemRoutesTest, UptimeTree) {
  for (const Response& r : Both("/uptime")) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"server_id\":0,\"uptime\":\"100%\",\"nested_servers_uptime\":null}\n");
  }
  // One run that began a minute ago and is alive now; two Online children.
  ASSERT_FALSE(env_->Db().AddServerStateLog(
      base::Time::Local(base::Time::Now().Utc() - std::chrono::seconds(60))));
  children_.trees = {{2, "98.00%", std::nullopt}, {7, "100%", std::vector<UptimePercet>{}}};
  for (const Response& r : Both("/uptime")) {
    EXPECT_EQ(r.status, 200);
    auto v = Json(r.body);
    EXPECT_EQ(v.at("server_id").as_int64(), 0);
    std::string up(v.at("uptime").as_string());
    ASSERT_GE(up.size(), 5u);
    EXPECT_EQ(up.find('.'), up.size() - 4) << up;  // two decimals and "%"
    EXPECT_GT(std::stod(up), 99) << up;
    EXPECT_EQ(boost::json::serialize(v.at("nested_servers_uptime")),
              R"([{"server_id":2,"uptime":"98.00%","nested_servers_uptime":null},)"
              R"({"server_id":7,"uptime":"100%","nested_servers_uptime":[]}])");
  }
}

TEST_F(SystemRoutesTest, UptimeFailsWhenTheLogCannotBeRead) {
  Build(true, true);
  for (const Response& r : Both("/uptime")) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body.rfind("error getting server state: ", 0), 0u) << r.body;
  }
}

}  // namespace
}  // namespace transport::rest
