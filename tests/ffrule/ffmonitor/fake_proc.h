// A stream for monitor tests: a settable pid, a broker for its messages and
// a record of the restarts asked for; with scaled monitor timings and a fake
// /proc reader installed per test.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ffrule/ffmonitor/config.h"
#include "ffrule/ffmonitor/monitored_process.h"
#include "ffrule/messagebroker/messagebroker.h"
#include "ffrule/runtime/runtime.h"
#include "ffrule/testutil/engine_env.h"

namespace ffrule::ffmonitor {

using namespace std::chrono_literals;

class FakeProc : public MonitoredProcess {
 public:
  std::optional<int> GetPID() const override {
    std::lock_guard lock(mu_);
    return pid_;
  }
  int64_t ProcessID() const override { return 77; }
  std::string ProcessName() const override { return "fake"; }
  void RestartProcess() override {}
  void RestartProcessWithMsg(const ffmsg::LogMsg& msg) override {
    std::lock_guard lock(mu_);
    restarts_.push_back(msg);
  }
  std::function<void()> SubscribeMessages(std::function<void(const ffmsg::LogMsg&)> h) override {
    return broker_->Subscribe(std::move(h));
  }

  void SetPID(std::optional<int> pid) {
    std::lock_guard lock(mu_);
    pid_ = pid;
  }
  // Published on the monitors' loop, as the stream publishes its lines.
  void Publish(int event, const std::string& text) {
    ASSERT_TRUE(runtime::Runtime::PostAndWait(testutil::TestRuntime().Loop(0), [&] {
      broker_->Publish({event, text});
    }));
  }
  std::vector<ffmsg::LogMsg> Restarts() const {
    std::lock_guard lock(mu_);
    return restarts_;
  }
  bool WaitRestart(std::chrono::milliseconds bound = 20s) const {
    return testutil::Eventually([&] { return !Restarts().empty(); }, bound);
  }

 private:
  mutable std::mutex mu_;
  std::optional<int> pid_ = 4242;
  std::vector<ffmsg::LogMsg> restarts_;
  std::shared_ptr<messagebroker::Broker<ffmsg::LogMsg>> broker_ =
      messagebroker::Broker<ffmsg::LogMsg>::New();
};

// Monitor timings of a few milliseconds per tick.
inline Timings FastMonitorTimings() {
  Timings t;
  t.MemoryTick = 5ms;
  t.ShortTermMinElapsed = 55ms;  // eleven ticks, as in the product
  t.HourlySample = 20ms;
  t.ProgressTick = 5ms;
  t.ProgressWarmup = 50ms;
  t.ActivenessTick = 10ms;
  return t;
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = testutil::LogCapture::Install(); }
  void TearDown() override { base::log::SetHandler(nullptr); }
  // Serves `files` (path to text) in place of /proc; other paths fail.
  void FakeProcFiles(std::function<std::string(const std::string& path)> serve) {
    env_.read = ([serve](const std::string& path) -> base::Result<std::string> {
      std::string text = serve(path);
      if (text.empty())
        return {{}, base::Error::New("open " + path + ": no such file or directory")};
      return {text, {}};
    });
  }

  // The loop the monitors of the fake stream tick on.
  static boost::asio::io_context& Loop() { return testutil::TestRuntime().Loop(0); }
  // Runs `f` on that loop, where the stream's core starts and stops them.
  static void OnLoop(const std::function<void()>& f) {
    ASSERT_TRUE(runtime::Runtime::PostAndWait(Loop(), f));
  }
  // What the fake stream's monitors work with.
  MonitorEnv env_{&Loop(), FastMonitorTimings()};

  std::shared_ptr<FakeProc> proc_ = std::make_shared<FakeProc>();
  std::shared_ptr<testutil::LogCapture> log_;
};

}  // namespace ffrule::ffmonitor
