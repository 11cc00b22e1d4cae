// Shared helpers of the engine tests: the loops, an engine with scaled timings
// and the test's own profile store, trigger registry and port pool, a
// recorder of a stream's messages, a capture of the process-wide log and a
// profile for a tiny /bin/sh child or for ffmpeg.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "ffrule/autoinput/autoinput.h"
#include "ffrule/ffmsg/ffmsg.h"
#include "ffrule/ffprocess/ffproc.h"
#include "ffrule/ffprocess/timings.h"
#include "ffrule/ffprofile/ffprofile.h"
#include "ffrule/runtime/runtime.h"
#include "ffrule/storage/storage.h"
#include "ffrule/triggers/triggers.h"
#include "testutil/driven_clock.h"
#include "testutil/eventually.h"
#include "testutil/loops.h"

namespace testutil {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records every message published on a stream, with its arrival time.
class Recorder {
 public:
  struct Entry {
    ffrule::ffmsg::LogMsg msg;
    Clock::time_point at;
  };
  // The handler may outlive the recorder (a stream publishes after a test).
  std::function<void(const ffrule::ffmsg::LogMsg&)> Handler() {
    return [s = state_](const ffrule::ffmsg::LogMsg& m) {
      std::lock_guard lock(s->mu);
      s->entries.push_back({m, Clock::now()});
    };
  }
  std::vector<Entry> Entries() const {
    std::lock_guard lock(state_->mu);
    return state_->entries;
  }
  std::vector<std::string> Texts(int event) const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) {
      if (e.msg.Event == event) out.push_back(e.msg.Text);
    }
    return out;
  }
  size_t Count(int event) const { return Texts(event).size(); }
  bool WaitCount(int event, size_t n, std::chrono::milliseconds bound = 20s) const {
    return Eventually([&] { return Count(event) >= n; }, bound);
  }
  bool Has(int event, const std::string& text) const {
    for (const auto& t : Texts(event)) {
      if (t == text) return true;
    }
    return false;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Entry> entries;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Captures the records of the process-wide logger while it lives.
class LogCapture : public base::log::Handler {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    base::log::SetHandler(c);
    return c;
  }
  bool Enabled(int) const override { return true; }
  void Handle(const base::log::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  // Records whose message is `msg`.
  std::vector<base::log::Record> Find(const std::string& msg) const {
    std::lock_guard lock(mu_);
    std::vector<base::log::Record> out;
    for (const auto& r : records_) {
      if (r.message == msg) out.push_back(r);
    }
    return out;
  }
  // Records whose message starts with `prefix`.
  std::vector<base::log::Record> Starting(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<base::log::Record> out;
    for (const auto& r : records_) {
      if (r.message.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  static std::string Attr(const base::log::Record& r, const std::string& key) {
    for (const auto& a : r.attrs) {
      if (a.key != key) continue;
      if (auto s = std::get_if<std::string>(&a.value)) return *s;
      if (auto e = std::get_if<base::Error>(&a.value)) return e->Text();
    }
    return "";
  }
  // Whether a record `msg` carries `key` = `value`.
  bool Has(const std::string& msg, const std::string& key, const std::string& value) const {
    for (const auto& r : Find(msg)) {
      if (Attr(r, key) == value) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::log::Record> records_;
};

// Fast timings for tests: the pipe grace and stop wait stay short, restart
// seconds become tenths.
inline ffrule::ffprocess::Timings FastTimings() {
  ffrule::ffprocess::Timings t;
  t.PipeGrace = 1s;
  t.StopWait = 2s;
  t.RestartTimeUnit = 100ms;
  t.RestartLimitPause = 1s;
  return t;
}

// The loops every engine test of this program runs on, made on first use
// and stopped once all tests ran (records of a test end before the next).
inline ffrule::runtime::Runtime& TestRuntime() {
  static auto* rt = new ffrule::runtime::Runtime(TestLoops());
  return *rt;
}
class StopTestRuntime : public ::testing::Environment {
 public:
  void TearDown() override { TestRuntime().Stop(); }
};
inline auto* const kStopTestRuntime = ::testing::AddGlobalTestEnvironment(new StopTestRuntime);

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = LogCapture::Install();
    MakeEngine(FastTimings());
  }
  void TearDown() override {
    for (auto& p : procs_) ffrule::storage::StopAndClose(p);
    // Every record must end once stopped and closed: no task of it remains.
    std::vector<std::weak_ptr<ffrule::ffprocess::FFproc>> weak(procs_.begin(), procs_.end());
    procs_.clear();
    for (auto& w : weak) EXPECT_TRUE(Eventually([&] { return w.expired(); }, 30s));
    EXPECT_TRUE(table_->DeleteAll(true));
    table_.reset();
    engine_.reset();
    base::log::SetHandler(nullptr);
  }

  // A new engine (and an empty table on it) with these timings and log channel.
  void MakeEngine(ffrule::ffprocess::Timings t,
                  std::shared_ptr<ffrule::fflog::LogRecordChannel> log = nullptr) {
    if (table_) {
      EXPECT_TRUE(table_->DeleteAll(true));
    }
    engine_ = ffrule::ffprocess::Engine::Make(TestRuntime(), std::move(log), t, profiles_,
                                              triggers_, ports_);
    table_ = std::make_unique<ffrule::storage::ProcessTable>(engine_);
  }

  // Puts the engine on a clock the test drives, before any record is made
  // (the cron scheduler stays on the system's); the clock.
  std::shared_ptr<DrivenClock> DriveClock() {
    auto c = std::make_shared<DrivenClock>();
    engine_->clock = c;
    return c;
  }
  // Moves `clock` on by `d` (past every restart delay and stop wait that
  // could be armed) and lets the stream loops run what that set off.
  void AdvanceAndSettle(DrivenClock& clock, std::chrono::nanoseconds d) {
    clock.Advance(d);
    auto& rt = engine_->runtime;
    for (int round = 0; round < 2; round++) {
      for (size_t i = 0; i < rt.LoopCount(); i++)
        ffrule::runtime::Runtime::PostAndWait(rt.Loop(i), [] {});
    }
  }

  // A profile running `program` with the template `tmpl`.
  int64_t Profile(const std::string& program, const std::string& tmpl) {
    profiles_->SetMainApplication(program);
    auto p = std::make_shared<ffrule::ffprofile::Profile>();
    p->Name = "test";
    p->Command = tmpl;
    return profiles_->AddProfile(p);
  }
  // An active description of a /bin/sh child running `script`.
  std::shared_ptr<ffrule::ffprocess::ProcDesc> ShDesc(const std::string& script,
                                                      int restart_time = -1,
                                                      const std::string& name = "s") {
    auto d = std::make_shared<ffrule::ffprocess::ProcDesc>();
    d->Name = name;
    d->Profile = Profile("/bin/sh", "-c \"" + script + "\"");
    d->IsActive = true;
    d->RestartTime = restart_time;
    return d;
  }
  // A record for `desc` whose messages go to `rec`; stopped at tear-down.
  std::shared_ptr<ffrule::ffprocess::FFproc> Make(
      std::shared_ptr<const ffrule::ffprocess::ProcDesc> desc, Recorder& rec) {
    auto [p, err] = ffrule::ffprocess::FFproc::MakeFFProc(std::move(desc), engine_);
    p->SubscribeMessages(rec.Handler());
    procs_.push_back(p);
    return p;
  }
  static bool Gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  std::shared_ptr<LogCapture> log_;
  // The profiles, custom triggers and ports of this test's streams (every
  // engine of the test shares them); the pool has no record until a test
  // installs one.
  std::shared_ptr<ffrule::ffprofile::ProfileStore> profiles_ =
      std::make_shared<ffrule::ffprofile::ProfileStore>();
  std::shared_ptr<ffrule::triggers::TriggerRegistry> triggers_ =
      std::make_shared<ffrule::triggers::TriggerRegistry>();
  std::shared_ptr<ffrule::autoinput::PortPool> ports_ =
      std::make_shared<ffrule::autoinput::PortPool>();
  std::shared_ptr<ffrule::ffprocess::Engine> engine_;
  std::unique_ptr<ffrule::storage::ProcessTable> table_;
  std::vector<std::shared_ptr<ffrule::ffprocess::FFproc>> procs_;
};

}  // namespace testutil
