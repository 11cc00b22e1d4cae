// The real program under storms of requests over the machine API: it keeps
// answering, and when the storm is over exactly the children its streams
// should have are left, none of them a zombie.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/children.h"
#include "testutil/eventually.h"
#include "testutil/free_port.h"
#include "testutil/http_client.h"
#include "testutil/service_process.h"

namespace storm_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kApiKey = "storm-key";
// Each check asks the service or scans /proc: ten times a second.
constexpr auto kPoll = 100ms;

using testutil::Eventually;

using testutil::FreePort;

// One request on a connection of its own; the status, or -1 when the
// service did not answer within `bound`.
int Request(int port, const std::string& method, const std::string& path,
            std::chrono::seconds bound = 20s) {
  return testutil::HttpCall(port, method, path, {fmt::format("api_key: {}", kApiKey)}, "", bound)
      .status;
}

class StormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ffv_storm.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // "-end": no other test process's marker is a prefix of this one.
    marker_ = fmt::format("ffv-storm-{}-end", ::getpid());
  }
  void TearDown() override {
    service_.Kill();
    std::system(("pkill -KILL -f '" + marker_ + "' >/dev/null 2>&1").c_str());
    fs::remove_all(dir_);
  }

  // Starts the service with `streams` streams of a long ffmpeg run, the
  // first `active` of them active, and waits until it answers.
  void Launch(int streams, int active) {
    port_ = FreePort();
    std::string list;
    for (int i = 1; i <= streams; i++) {
      list +=
          fmt::format(R"({}{{"id":{},"name":"s{}","profile":1,"is_active":{},"restart_time":1}})",
                      i > 1 ? "," : "", i, i, i <= active ? "true" : "false");
    }
    std::string cmd = fmt::format(
        "ffmpeg -hide_banner -nostdin -loglevel error -re -f lavfi -i testsrc=size=32x24:rate=5 "
        "-metadata title={} -f null -",
        marker_);
    std::ofstream(dir_ / "config.json") << fmt::format(
        R"({{"user":"u","password":"p","db_path":"{}","listen":"127.0.0.1:{}","api_key":"{}",)"
        R"("application":"ffmpeg","process":[{}],)"
        R"("profiles":[{{"id":1,"profile":{{"name":"long","command":"{}"}}}}]}})",
        (dir_ / "db.sqlite").string(), port_, kApiKey, list, cmd);
    ASSERT_TRUE(service_.Start(
        {.argv = {FFV_BINARY, (dir_ / "config.json").string()}, .output = dir_ / "out.log"}));
    ASSERT_TRUE(Eventually([&] { return Request(port_, "GET", "/api/v1/processes/status") == 200; },
                           60s, kPoll));
  }

  std::vector<testutil::Child> Ffmpegs() const {
    return testutil::ChildrenOf(service_.Pid(), marker_);
  }

  // Runs `clients` threads calling `one(client, n)` until `length` has
  // passed, while a watcher reads the status list; every call must be
  // answered (within its 20-s bound: two busy cores under a sanitizer may
  // take seconds) and the list too, throughout.
  void Storm(int clients, std::chrono::seconds length, const std::function<int(int, int)>& one) {
    auto end = Clock::now() + length;
    std::atomic<int> unanswered{0}, calls{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
      threads.emplace_back([&, c] {
        for (int n = 0; Clock::now() < end; n++) {
          int status = one(c, n);
          calls++;
          if (status != 200) unanswered++;
        }
      });
    }
    std::atomic<int> list_fails{0};
    std::thread watcher([&] {
      while (Clock::now() < end) {
        if (Request(port_, "GET", "/api/v1/processes/status") != 200) list_fails++;
        std::this_thread::sleep_for(250ms);
      }
    });
    for (auto& t : threads) t.join();
    watcher.join();
    EXPECT_EQ(unanswered.load(), 0) << "of " << calls.load();
    EXPECT_EQ(list_fails.load(), 0);
    EXPECT_GT(calls.load(), clients);
  }

  fs::path dir_;
  std::string marker_;
  int port_ = 0;
  testutil::ServiceProcess service_;
};

TEST_F(StormTest, SixteenClientsRestartingOneStreamLeaveExactlyOneChild) {
  Launch(1, 1);
  ASSERT_TRUE(Eventually([&] { return Ffmpegs().size() == 1; }, 30s, kPoll));
  Storm(16, 60s, [&](int, int) { return Request(port_, "POST", "/api/v1/processes/1/restart"); });
  // Once the merged restarts have run, one child runs and nothing is left over.
  EXPECT_TRUE(Eventually(
      [&] {
        auto kids = Ffmpegs();
        return kids.size() == 1 && kids[0].state != 'Z';
      },
      60s, kPoll))
      << Ffmpegs().size();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Ffmpegs().size(), 1u);
}

TEST_F(StormTest, AHundredStreamsStormedThenStoppedLeaveNoChild) {
  constexpr int kStreams = 100;
  Launch(kStreams, 20);
  const char* actions[] = {"start", "stop", "restart"};
  Storm(8, 60s, [&](int client, int n) {
    unsigned seed = static_cast<unsigned>(client * 7919 + n * 104729);
    seed = seed * 1103515245u + 12345u;
    int id = static_cast<int>((seed >> 8) % kStreams) + 1;
    const char* action = actions[(seed >> 4) % 3];
    int status = Request(port_, "POST", fmt::format("/api/v1/processes/{}/{}", id, action));
    std::this_thread::sleep_for(20ms);
    return status;
  });
  for (int id = 1; id <= kStreams; id++) {
    EXPECT_EQ(Request(port_, "POST", fmt::format("/api/v1/processes/{}/stop", id)), 200) << id;
  }
  // Every child ends and is reaped: none running, none a zombie.
  EXPECT_TRUE(Eventually([&] { return Ffmpegs().empty(); }, 90s, kPoll))
      << Ffmpegs().size() << " left";
}

}  // namespace
}  // namespace storm_e2e
