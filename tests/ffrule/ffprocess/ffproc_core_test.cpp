// The record as a handle over its loop's core: the view the loop publishes
// at each transition, a request's change seen by the caller's next read on
// every kind of thread, and the check that keeps the core on its loop.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>
#include <vector>

#include "ffrule/ffprocess/ffproc.h"
#include "ffrule/ffprocess/ffproc_impl.h"
#include "ffrule/testutil/engine_env.h"

namespace ffrule::ffprocess {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Recorder;
using View = FFproc::View;

class FFprocCoreTest : public testutil::EngineTest {};

// What a subscriber on the loop finds published when each message goes out.
struct SeenAt {
  int event;
  int code;
  int pid;
  Phase phase;
};

TEST_F(FFprocCoreTest, EachTransitionPublishesOneWholeView) {
  Recorder rec;
  auto p = Make(ShDesc("echo up; sleep 30"), rec);
  std::shared_ptr<const View> before = p->Published();
  EXPECT_EQ(before->code, StateNew);
  EXPECT_EQ(before->phase, Phase::Idle);
  EXPECT_EQ(before->pid, 0);
  EXPECT_TRUE(before->active);
  EXPECT_EQ(before->cmd_text, "");
  EXPECT_FALSE(before->closed);

  auto seen = std::make_shared<std::vector<SeenAt>>();
  auto mu = std::make_shared<std::mutex>();
  FFproc* raw = p.get();
  p->SubscribeMessages([seen, mu, raw](const ffmsg::LogMsg& m) {
    auto v = raw->Published();
    std::lock_guard lock(*mu);
    seen->push_back({m.Event, v->code, v->pid, v->phase});
  });
  p->StartProc();
  ASSERT_TRUE(rec.WaitCount(ffmsg::EventLog, 1));
  std::shared_ptr<const View> running = p->Published();
  EXPECT_EQ(running->code, StateStarted);
  EXPECT_EQ(running->phase, Phase::Running);
  EXPECT_GT(running->pid, 0);
  EXPECT_EQ(running->cmd_text, " -c \"echo up; sleep 30\"");
  EXPECT_EQ(running->desc->Name, "s");
  // A view once taken never changes: the one read before the start still
  // shows the stream as it was.
  EXPECT_EQ(before->code, StateNew);
  EXPECT_EQ(before->pid, 0);

  p->StopProc();
  ASSERT_TRUE(rec.WaitCount(ffmsg::EventEnded, 1));
  ASSERT_TRUE(Eventually([&] { return p->Published()->cmd_text.empty(); }, 20s));
  auto stopped = p->Published();
  EXPECT_EQ(stopped->code, StateStopped);
  EXPECT_EQ(stopped->pid, 0);
  EXPECT_TRUE(stopped->active);  // a plain stop keeps the stream active

  // The start is announced in the started phase with the child's pid; the
  // end event finds the pid gone already.
  std::lock_guard lock(*mu);
  ASSERT_GE(seen->size(), 3u);
  EXPECT_EQ(seen->front().event, ffmsg::EventStarted);
  EXPECT_EQ(seen->front().code, StateStarted);
  EXPECT_EQ(seen->front().pid, running->pid);
  EXPECT_EQ(seen->back().event, ffmsg::EventEnded);
  EXPECT_EQ(seen->back().pid, 0);
  EXPECT_NE(seen->back().phase, Phase::Running);
}

// A start asked off the loops is taken in one post and its view goes out
// once per turn of the loop: a reader that watches throughout sees the
// stream before it, after the request and after the start, and never a
// command whose child is still being made. The child's /proc readings go out
// in views of their own (at its start and its first line) and are not
// counted: they change nothing of the start.
TEST_F(FFprocCoreTest, AStartIsPublishedWhole) {
  Recorder rec;
  auto p = Make(ShDesc("echo up; sleep 30"), rec);
  std::atomic<bool> done{false};
  std::vector<std::shared_ptr<const View>> seen{p->Published()};
  auto same_start = [](const View& a, const View& b) {
    return a.desc == b.desc && a.triggers == b.triggers && a.cmd_text == b.cmd_text &&
           a.phase == b.phase && a.code == b.code && a.pid == b.pid && a.active == b.active &&
           a.closed == b.closed;
  };
  // The reader's last look comes after it saw `done`, so it finds the start
  // published however late a busy machine runs it.
  std::thread reader([&] {
    for (bool last = false; !last;) {
      last = done;
      auto v = p->Published();
      if (v != seen.back() && !same_start(*v, *seen.back())) seen.push_back(std::move(v));
    }
  });
  p->StartProc();
  ASSERT_TRUE(rec.WaitCount(ffmsg::EventLog, 1));
  done = true;
  reader.join();
  EXPECT_LE(seen.size(), 3u);
  for (const auto& v : seen) {
    if (v->cmd_text.empty()) continue;
    EXPECT_GT(v->pid, 0);
    EXPECT_EQ(v->phase, Phase::Running);
  }
  EXPECT_EQ(seen.back()->phase, Phase::Running);
  EXPECT_EQ(seen.back()->pid, p->Published()->pid);
}

// A change asked for on any thread: off the loops the caller's next read
// sees it, with the lists told; on the stream's own loop it is seen at once;
// from another loop the caller goes on and the change follows.
TEST_F(FFprocCoreTest, ARequestsChangeIsSeenByTheCallersNextRead) {
  auto t = std::make_shared<triggers::CustomTrigger>();
  t->Text = "never printed";
  triggers_->AddCustomTrigger(t);
  const int64_t trig = t->Id;
  struct Case {
    const char* name;
    std::function<void(FFproc&)> change;
    std::function<bool(const View&)> seen;
  } cases[] = {
      {"stop and unactive", [](FFproc& p) { p.StopProcessAndUnactive(); },
       [](const View& v) { return !v.active; }},
      {"start", [](FFproc& p) { p.StartProc(); }, [](const View& v) { return v.active; }},
      {"restart", [](FFproc& p) { p.RestartProcess(); }, [](const View& v) { return v.active; }},
      {"trigger set", [trig](FFproc& p) { p.SetTrigger(trig); },
       [trig](const View& v) {
         return v.triggers && v.desc->Triggers && v.desc->Triggers->HasTrigerId(trig);
       }},
      {"description change",
       [](FFproc& p) {
         p.ChangeDesc([](ProcDesc& d) {
           d.Group = "moved";
           return true;
         });
       },
       [](const View& v) { return v.desc->Group == "moved"; }},
  };
  enum class On { TestThread, BlockingPool, OwnLoop, OtherLoop };
  for (On on : {On::TestThread, On::BlockingPool, On::OwnLoop, On::OtherLoop}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " on " << static_cast<int>(on));
      Recorder rec;
      auto d = ShDesc("exit 0", -1);
      d->IsActive = std::string(c.name) != "start" && std::string(c.name) != "restart";
      auto p = Make(d, rec);
      auto& loop = engine_->runtime.LoopForStream(d->Id);
      uint64_t lists_before = engine_->list_changes.load();
      // Asked and read back on one thread; the answer is what that read saw.
      auto ask = [&] {
        c.change(*p);
        return c.seen(*p->Published());
      };
      std::promise<bool> read;
      switch (on) {
        case On::TestThread:
          read.set_value(ask());
          break;
        case On::BlockingPool:
          engine_->runtime.PostBlocking([&] { read.set_value(ask()); });
          break;
        case On::OwnLoop:
          boost::asio::post(loop, [&] { read.set_value(ask()); });
          break;
        case On::OtherLoop:
          // A serving loop may never wait: the request is posted and the
          // change shows up soon after.
          boost::asio::post(engine_->runtime.ServeLoop(0), [&] {
            c.change(*p);
            read.set_value(true);
          });
          break;
      }
      auto answer = read.get_future();
      ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
      EXPECT_TRUE(answer.get());
      EXPECT_TRUE(Eventually([&] { return c.seen(*p->Published()); }, 20s));
      if (on != On::OtherLoop) {
        EXPECT_GT(engine_->list_changes.load(), lists_before);
      }
    }
  }
}

// A loop that asks a start and then a stop gets them in that order, though
// the start goes through the stream's loop first and the stop changes
// nothing there.
TEST_F(FFprocCoreTest, RequestsFromAnotherLoopKeepTheirOrder) {
  Recorder rec;
  auto p = Make(ShDesc("exec sleep 30"), rec);
  boost::asio::post(engine_->runtime.ServeLoop(0), [p] {
    p->StartProc();
    p->StopProc();
  });
  ASSERT_TRUE(rec.WaitCount(ffmsg::EventEnded, 1));
  EXPECT_EQ(rec.Texts(ffmsg::EventEnded)[0], "Process stopped");
  EXPECT_TRUE(log_->Find("failed to execute action").empty());
}

TEST_F(FFprocCoreTest, ARequestToAStoppedLoopDoesNotWaitForEver) {
  runtime::Runtime rt(1, 1);
  auto engine = Engine::Make(rt, nullptr, testutil::FastTimings(), profiles_, triggers_, ports_);
  auto p = FFproc::MakeFFProc(ShDesc("exit 0"), engine).value;
  rt.Stop();
  p->StopProcessAndUnactive();  // returns: its loop is gone
  EXPECT_TRUE(p->IsActive());   // and nothing changed
}

using FFprocCoreDeathTest = FFprocCoreTest;

TEST_F(FFprocCoreDeathTest, ALoopOnlyEntryCalledFromAnotherThreadStopsTheProgram) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out of release builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto d = ShDesc("exit 0");
  EXPECT_DEATH(
      {
        FFproc::Impl core(nullptr, engine_, d);
        core.Fire(Event::Start);
      },
      "Fire: loop only, called from another thread");
  EXPECT_DEATH(
      {
        FFproc::Impl core(nullptr, engine_, d);
        core.SetActive(false);
      },
      "loop only");
  // On its loop the same entry runs.
  FFproc::Impl core(nullptr, engine_, d);
  std::promise<bool> ran;
  boost::asio::post(engine_->runtime.LoopForStream(d->Id), [&] {
    core.SetActive(false);
    ran.set_value(!core.Published()->active);
  });
  EXPECT_TRUE(ran.get_future().get());
#endif
}

}  // namespace
}  // namespace ffrule::ffprocess
