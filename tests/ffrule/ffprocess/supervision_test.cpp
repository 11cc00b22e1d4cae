// The engine under load: restart requests that merge, a log channel nobody
// drains, and storms of requests from many threads. Real children on the
// real loops.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "ffrule/fflog/fflog.h"
#include "ffrule/ffprocess/ffproc.h"
#include "ffrule/testutil/engine_env.h"
#include "ffrule/triggers/triggers.h"
#include "testutil/children.h"

namespace ffrule::ffprocess {
namespace {

using namespace std::chrono_literals;
using ffmsg::EventEnded;
using ffmsg::EventLog;
using ffmsg::EventStarted;
using testutil::Clock;
using testutil::Eventually;
using testutil::Recorder;

// The children of this process whose command line holds `marker`.
std::vector<int> ChildrenWith(const std::string& marker) {
  std::vector<int> out;
  for (const auto& c : testutil::ChildrenOf(::getpid(), marker)) out.push_back(c.pid);
  return out;
}

class SupervisionTest : public testutil::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("ffv-sup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    EngineTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  int64_t Trigger(const std::string& text) {
    auto t = std::make_shared<triggers::CustomTrigger>();
    t->Text = text;
    triggers_->AddCustomTrigger(t);
    return t->Id;
  }
  // "Add action to query" lines for `action`.
  size_t Count(const std::string& action) const {
    size_t n = 0;
    for (const auto& r : log_->Find("Add action to query")) {
      if (testutil::LogCapture::Attr(r, "action") == action) n++;
    }
    return n;
  }
  std::filesystem::path dir_;
};

TEST_F(SupervisionTest, ABurstOfMatchingLinesGivesOneRestart) {
  int64_t trig = Trigger("BOOM");
  std::string marker = (dir_ / "burst-done").string();
  // The first run prints a thousand matching lines at once; later runs are quiet.
  auto d = ShDesc("if [ -e " + marker + " ]; then echo quiet; exec sleep 30; fi; touch " + marker +
                      "; seq 1000 | sed s/.*/BOOM/; exec sleep 30",
                  0);
  auto clock = DriveClock();
  Recorder rec;
  auto p = Make(d, rec);
  p->SetTrigger(trig);
  p->StartProc();
  ASSERT_TRUE(Eventually([&] { return rec.Has(EventLog, "quiet"); }, 20s));
  EXPECT_EQ(rec.Count(EventStarted), 2u);
  EXPECT_EQ(rec.Texts(EventEnded), std::vector<std::string>{"Process stopped"});
  // One "Stop" for the whole burst: the other requests merged into it.
  EXPECT_EQ(Count("Stop"), 1u);
  // No further restart follows (nothing more matches): past every delay and
  // wait nothing is armed and nothing more started.
  AdvanceAndSettle(*clock, 1h);
  EXPECT_EQ(clock->ArmedCount(), 0u);
  EXPECT_EQ(rec.Count(EventStarted), 2u);
}

TEST_F(SupervisionTest, ATriggerMatchingEveryLineNeverWedgesTheStream) {
  int64_t trig = Trigger("tick");
  auto d = ShDesc("while :; do echo tick; sleep 0.01; done", 0);
  auto clock = DriveClock();
  Recorder rec;
  auto p = Make(d, rec);
  p->SetTrigger(trig);
  p->StartProc();
  ASSERT_TRUE(rec.WaitCount(EventStarted, 5));
  // The queue never fills: each restart asked for while one is queued merges.
  for (const auto& r : log_->Find("Add action to query")) {
    auto size = testutil::LogCapture::Attr(r, "queue size");
    EXPECT_LE(std::stoi(size.substr(0, size.find('/'))), 4) << size;
  }
  auto t0 = Clock::now();
  p->StopProcessAndUnactive();
  ASSERT_TRUE(Eventually([&] { return !p->GetPID() && p->RunPhase() == Phase::Stopped; }, 20s));
  // Within the stop wait of a stop or two (a restart under way stops first).
  EXPECT_LT(Clock::now() - t0, 2 * engine_->timings.StopWait + 1s);
  size_t started = rec.Count(EventStarted);
  AdvanceAndSettle(*clock, 1h);
  EXPECT_EQ(clock->ArmedCount(), 0u);
  EXPECT_EQ(rec.Count(EventStarted), started);
  EXPECT_EQ(rec.Entries().back().msg.Text, "Process stopped");
}

TEST_F(SupervisionTest, RestartsOfOneStreamFromManyThreadsMerge) {
  auto d = ShDesc("exec sleep 30", 0);
  Recorder rec;
  auto p = Make(d, rec);
  p->StartProc();
  ASSERT_TRUE(Eventually([&] { return p->GetPID().has_value(); }, 20s));
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) p->RestartProcess();
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one child runs at the end, and far fewer restarts ran than were asked.
  ASSERT_TRUE(Eventually(
      [&] {
        return p->GetPID().has_value() && p->RunPhase() == Phase::Running &&
               Count("Start") == rec.Count(EventStarted);
      },
      20s));
  EXPECT_LT(rec.Count(EventStarted), 200u);
  EXPECT_EQ(ChildrenWith("sleep"), std::vector<int>{*p->GetPID()});
  EXPECT_TRUE(p->IsActive());
}

TEST_F(SupervisionTest, AFullLogChannelNeverHoldsTheLoopAndLosesNoLine) {
  // A channel nobody drains until the end of the test.
  auto ch = std::make_shared<fflog::LogRecordChannel>();
  MakeEngine(testutil::FastTimings(), ch);
  constexpr int kStreams = 6, kLines = 20000;
  std::vector<std::shared_ptr<FFproc>> procs;
  for (int i = 0; i < kStreams; i++) {
    auto d =
        ShDesc("i=0; while [ $i -lt " + std::to_string(kLines) + " ]; do echo $i; i=$((i+1)); done",
               -1, "chatty" + std::to_string(i));
    ASSERT_FALSE(table_->AddProcess(d).err);
    procs.push_back(table_->GetFFproc(d->Id));
  }
  ASSERT_TRUE(Eventually([&] { return ch->Full(); }, 20s));
  // Every loop still runs what is posted to it at once.
  auto& rt = testutil::TestRuntime();
  for (int round = 0; round < 3; round++) {
    for (size_t l = 0; l < rt.LoopCount(); l++) {
      std::promise<void> ran;
      boost::asio::post(rt.Loop(l), [&] { ran.set_value(); });
      // A held loop would wait for the receiver for good; a loaded machine
      // may delay a free one by seconds, so only "never" fails here (the
      // latency itself is the benchmarks' business).
      ASSERT_EQ(ran.get_future().wait_for(20s), std::future_status::ready) << "loop " << l;
    }
    std::this_thread::sleep_for(100ms);
  }
  // Held back, not dropped: the channel stays near its capacity.
  EXPECT_LT(ch->Size(), 100u + kStreams * 4096u);
  // Now the receiver drains slowly: every line arrives, in order, with its time.
  std::map<int64_t, int> next;
  std::map<int64_t, base::Time> last;
  std::map<int64_t, bool> ended;
  auto until = Clock::now() + 120s;
  while (Clock::now() < until && ended.size() < static_cast<size_t>(kStreams)) {
    for (auto& r : ch->TakeBatch(Clock::now() + 20ms)) {
      if (r.Event == ffmsg::EventEnded) {
        ended[r.SourceId] = true;
        continue;
      }
      if (r.Event != ffmsg::EventLog) continue;
      ASSERT_EQ(std::stoi(r.Message), next[r.SourceId]) << "stream " << r.SourceId;
      next[r.SourceId]++;
      if (last.count(r.SourceId)) {
        EXPECT_FALSE(r.Timestamp.Utc() < last[r.SourceId].Utc());
      }
      last[r.SourceId] = r.Timestamp;
    }
  }
  ASSERT_EQ(ended.size(), static_cast<size_t>(kStreams));
  for (const auto& [id, n] : next) EXPECT_EQ(n, kLines) << "stream " << id;
}

// A start, stop or restart asked from another thread is carried out at
// once, and a stop sees its child gone at once, however long the loop's
// pace: on a loop paced at 3 s, the six actions below take well under one
// pace. Waiting out the pace, a start would take up to the whole pace, and
// each stop or restart 1.5 s on average (the four under 3 s in one run of
// 24).
TEST_F(SupervisionTest, AskedActionsNeverWaitOutTheLoopsPace) {
  constexpr auto kLongPace = 3s;
  runtime::Runtime rt(1, 1, kLongPace);
  auto engine = Engine::Make(rt, nullptr, testutil::FastTimings(), profiles_, triggers_, ports_);
  auto d = ShDesc("exec sleep 600");
  d->Id = 1;
  d->IsActive = false;
  std::weak_ptr<FFproc> weak;
  {
    auto p = FFproc::MakeFFProc(d, engine).value;
    weak = p;
    Clock::duration total{};
    auto timed = [&](const char* what, auto ask, auto done) {
      auto t0 = Clock::now();
      ask();
      EXPECT_TRUE(Eventually(done, 30s, 1ms)) << what;
      total += Clock::now() - t0;
    };
    auto pid = [&] { return p->GetPID().value_or(0); };
    // Twice over (a restart right after a restart would merge into it).
    for (int i = 0; i < 2; i++) {
      timed(
          "start", [&] { p->StartProc(); }, [&] { return pid() != 0; });
      int before = pid();
      timed(
          "restart", [&] { p->RestartProcess(); }, [&] { return pid() != 0 && pid() != before; });
      EXPECT_TRUE(Gone(before));
      int last = pid();
      timed(
          "stop", [&] { p->StopProcessAndUnactive(); }, [&] { return pid() == 0; });
      EXPECT_TRUE(Gone(last));
    }
    EXPECT_LT(total, kLongPace);
    storage::StopAndClose(p);
  }
  // The record ends on the loop before the engine and the loop go.
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }, 30s));
  engine.reset();
}

// A child that writes as fast as it can into a channel that holds only a
// few records at a time: each time the receiver makes room, the held pipe
// must be read again at once. Resumed only at the loop's next pace, the
// lines below would take over two minutes (at 10 records a 50-ms pace);
// at once, a second or two natively and well under 100 s on a loaded
// machine under ThreadSanitizer.
TEST_F(SupervisionTest, AHeldPipeIsReadAgainAsSoonAsTheChannelHasRoom) {
  auto ch = std::make_shared<fflog::LogRecordChannel>(10);
  MakeEngine(testutil::FastTimings(), ch);
  constexpr int kLines = 30000;
  auto d = std::make_shared<ProcDesc>();
  d->Name = "flood";
  d->Profile = Profile("seq", "1 " + std::to_string(kLines));
  d->IsActive = true;
  d->RestartTime = -1;
  auto t0 = Clock::now();
  ASSERT_FALSE(table_->AddProcess(d).err);
  int next = 1;
  bool ended = false;
  while (!ended && Clock::now() - t0 < 180s) {
    for (auto& r : ch->TakeBatch(Clock::now() + 20ms)) {
      if (r.Event == EventEnded) ended = true;
      if (r.Event != EventLog) continue;
      ASSERT_EQ(r.Message, std::to_string(next));
      next++;
    }
  }
  auto took = Clock::now() - t0;
  ASSERT_TRUE(ended);
  EXPECT_EQ(next, kLines + 1);
  EXPECT_LT(took, 100s);
}

TEST_F(SupervisionTest, NoChildOutlivesItsStreamWhateverTheOrderOfRequests) {
  const std::string marker = "storm-child-marker";
  constexpr int kStreams = 20;
  std::vector<int64_t> ids;
  // Names are never reused: a stream whose slot another thread overwrote
  // is left in the table (the end deletes it), and a reused name would
  // then be refused.
  std::atomic<int> names{0};
  auto add = [&] {
    auto d = ShDesc("while :; do echo " + marker + "; sleep 0.05; done", 0,
                    "storm" + std::to_string(names++));
    auto [id, err] = table_->AddProcess(d);
    EXPECT_FALSE(err) << err.Text();
    return id;
  };
  for (int i = 0; i < kStreams; i++) ids.push_back(add());
  std::mutex ids_mu;
  std::vector<std::thread> threads;
  auto end = Clock::now() + 8s;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      unsigned seed = static_cast<unsigned>(t + 1) * 7919u;
      while (Clock::now() < end) {
        seed = seed * 1103515245u + 12345u;
        size_t k = (seed >> 8) % kStreams;
        int64_t id;
        {
          std::lock_guard lock(ids_mu);
          id = ids[k];
        }
        switch ((seed >> 4) % 5) {
          case 0:
            table_->StartProcess(id);
            break;
          case 1:
            table_->StopProcess(id);
            break;
          case 2:
            table_->RestartProcess(id);
            break;
          case 3: {
            // Delete and add again under a fresh id.
            table_->DeleteProcess(id);
            int64_t fresh = add();
            std::lock_guard lock(ids_mu);
            ids[k] = fresh;
            break;
          }
          default:
            table_->GetProcessDisplayProcessList();
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(table_->DeleteAll(true, 60s));
  // Every child was reaped: none left running, none a zombie.
  EXPECT_TRUE(Eventually([&] { return ChildrenWith(marker).empty(); }, 30s))
      << testutil::Describe(testutil::ChildrenOf(::getpid(), marker));
}

}  // namespace
}  // namespace ffrule::ffprocess
