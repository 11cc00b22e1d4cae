// The carrying out of the supervision (the stop's signals and waits, the
// restarts, the restart limit's pause and window, failed starts) with the
// service's own timings, on a clock the test drives and with children that
// are only what the stream's core sees of them. What is about real children
// (pipes, signals, exit codes) stays in the tests of real runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/post.hpp>
#include <latch>
#include <thread>

#include "ffrule/ffprocess/ffproc.h"
#include "ffrule/testutil/driven.h"
#include "ffrule/testutil/engine_env.h"

namespace ffrule::ffprocess {
namespace {

using namespace std::chrono_literals;
using ffmsg::EventEnded;
using ffmsg::EventLog;
using ffmsg::EventStarted;
using testutil::Eventually;
using testutil::FakeRun;
using testutil::Recorder;

const std::string kLimitNote = "Restart limit ended, process not restarted, wait for 60 minutes";

class DrivenSupervisionTest : public testutil::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    MakeEngine(t_);  // the service's timings
    engine_->clock = clock_;
    engine_->spawn = spawner_.Fn();
  }

  // An active stream whose runs are the spawner's.
  std::shared_ptr<FFproc> Stream(Recorder& rec, int restart_time = -1, int restart_limit = 0) {
    auto d = ShDesc("fake", restart_time);
    d->RestartLimit = restart_limit;
    return Make(d, rec);
  }
  // The `i`th run, once it has begun.
  std::shared_ptr<FakeRun> Began(size_t i) {
    EXPECT_TRUE(Eventually([&] { return spawner_.Run(i) && spawner_.Run(i)->Began(); }))
        << "run " << i;
    return spawner_.Run(i);
  }
  // Starts `p` with a child that no signal ends and stops it, until the
  // stop wait is over and SIGKILL was sent; the run, or null on a failure.
  std::shared_ptr<FakeRun> StopHungRun(const std::shared_ptr<FFproc>& p) {
    p->StartProc();
    auto run = Began(0);
    if (!run) return nullptr;
    run->Hang(true);
    p->StopProc();
    if (!Eventually([&] { return !run->Signals().empty(); })) return nullptr;
    clock_->Advance(t_.StopWait);
    if (!Eventually([&] { return run->Signals().size() == 2; })) return nullptr;
    return run;
  }
  // Waits until the stream's published phase is `phase`.
  static bool Reaches(const std::shared_ptr<FFproc>& p, Phase phase) {
    return Eventually([&] { return p->RunPhase() == phase; });
  }

  Timings t_;
  std::shared_ptr<testutil::DrivenClock> clock_ = std::make_shared<testutil::DrivenClock>();
  testutil::FakeSpawner spawner_;
};

// SIGTERM first; SIGKILL only once the stop wait is over; a child gone
// whose pipes a descendant holds ends the run only after the pipe grace.
TEST_F(DrivenSupervisionTest, AStopEscalatesOnlyWhenEachWaitIsOver) {
  struct Case {
    const char* name;
    bool obeys_term;
    bool descendant_holds_pipes;
    std::vector<int> signals;
  };
  const Case cases[] = {
      {"ends on SIGTERM", true, false, {SIGTERM}},
      {"ignores SIGTERM", false, false, {SIGTERM, SIGKILL}},
      {"ends, pipes held", false, true, {SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto p = Stream(rec);
    size_t first = spawner_.Runs();
    p->StartProc();
    auto run = Began(first);
    ASSERT_TRUE(run);
    run->ObeyTerm(c.obeys_term);
    p->StopProc();
    ASSERT_TRUE(Eventually([&] { return !run->Signals().empty(); }));
    if (c.descendant_holds_pipes) {
      run->Exit("signal: terminated", /*keep_pipes=*/true);
      ASSERT_TRUE(Reaches(p, Phase::StoppingExited));
      clock_->Advance(t_.PipeGrace - 1ms);
      EXPECT_FALSE(run->Drained());
      clock_->Advance(1ms);
      EXPECT_TRUE(Eventually([&] { return run->Drained(); }));
    } else if (!c.obeys_term) {
      clock_->Advance(t_.StopWait - 1ms);
      EXPECT_EQ(run->Signals(), std::vector<int>{SIGTERM});
      EXPECT_EQ(p->RunPhase(), Phase::Stopping);
      clock_->Advance(1ms);
    }
    ASSERT_TRUE(rec.WaitCount(EventEnded, 1));
    EXPECT_EQ(rec.Texts(EventEnded), std::vector<std::string>{"Process stopped"});
    EXPECT_EQ(run->Signals(), c.signals);
    EXPECT_TRUE(Reaches(p, Phase::Stopped));
    // Cleared in the turn of the end event, after it.
    EXPECT_TRUE(Eventually([&] { return p->CmdString().empty(); })) << p->CmdString();
    // No wait of the run outlives it: the loop drops the stop's timers in
    // the turn that publishes the stop, which the test may see first.
    EXPECT_TRUE(Eventually([&] { return clock_->ArmedCount() == 0u; })) << clock_->ArmedCount();
  }
}

// An exit restarts the stream restart_time seconds later; restart_limit
// restarts within the 75-minute window give the hour's pause instead, and
// after it the stream starts with a clean history.
TEST_F(DrivenSupervisionTest, RestartsWaitTheirTimeAndTheLimitPausesAnHour) {
  Recorder rec;
  auto p = Stream(rec, /*restart_time=*/5, /*restart_limit=*/2);
  p->StartProc();
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    auto run = Began(i);
    ASSERT_TRUE(run);
    run->Exit("exit status 1");
    ASSERT_TRUE(Reaches(p, Phase::WaitingRestart));
    EXPECT_EQ(clock_->NextIn(), std::optional<std::chrono::nanoseconds>(5s));
    clock_->Advance(5s - 1ms);
    EXPECT_EQ(spawner_.Asked(), i + 1);
    clock_->Advance(1ms);
  }
  auto third = Began(2);
  ASSERT_TRUE(third);
  EXPECT_EQ(rec.Texts(EventEnded)[0], "Process #700000 exited with error: exit status 1");

  third->Exit("exit status 1");
  ASSERT_TRUE(Reaches(p, Phase::PausedByLimit));
  EXPECT_TRUE(rec.Has(EventLog, kLimitNote));
  EXPECT_EQ(clock_->NextIn(), std::optional<std::chrono::nanoseconds>(t_.RestartLimitPause));
  clock_->Advance(t_.RestartLimitPause - 1ms);
  EXPECT_EQ(spawner_.Asked(), 3u);
  clock_->Advance(1ms);
  auto fourth = Began(3);
  ASSERT_TRUE(fourth);

  // The history was cleared: the next exit restarts again.
  fourth->Exit("exit status 1");
  ASSERT_TRUE(Reaches(p, Phase::WaitingRestart));
  clock_->Advance(5s);
  EXPECT_TRUE(Began(4));
  EXPECT_EQ(log_->Find("Restart limit ended").size(), 1u);
}

// Restarts older than the window no longer count against the limit.
TEST_F(DrivenSupervisionTest, OnlyRestartsWithinTheWindowCountAgainstTheLimit) {
  struct Case {
    std::chrono::nanoseconds third_run_lasts;
    Phase after_third_exit;
  };
  const Case cases[] = {
      {1min, Phase::PausedByLimit},
      {t_.RestartWindow, Phase::WaitingRestart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.third_run_lasts.count());
    Recorder rec;
    size_t first = spawner_.Runs();
    auto p = Stream(rec, /*restart_time=*/5, /*restart_limit=*/2);
    p->StartProc();
    for (size_t i = 0; i < 2; i++) {
      auto run = Began(first + i);
      ASSERT_TRUE(run);
      run->Exit("exit status 1");
      ASSERT_TRUE(Reaches(p, Phase::WaitingRestart));
      clock_->Advance(5s);
    }
    auto third = Began(first + 2);
    ASSERT_TRUE(third);
    clock_->Advance(c.third_run_lasts);
    third->Exit("exit status 1");
    EXPECT_TRUE(Reaches(p, c.after_third_exit));
    // Deleted: its pause is dropped with it, and the next case starts clean.
    storage::StopAndClose(p);
    ASSERT_TRUE(Eventually([&] { return clock_->ArmedCount() == 0; }));
  }
}

// A child that no signal ends holds its stop until the action's deadline;
// then the stop gives up, says so, and the queue goes on.
TEST_F(DrivenSupervisionTest, AStopOfAHungChildEndsAtTheActionDeadline) {
  Recorder rec;
  auto p = Stream(rec);
  auto run = StopHungRun(p);
  ASSERT_TRUE(run);
  EXPECT_EQ(p->RunPhase(), Phase::Killing);

  clock_->Advance(t_.ActionDeadline - t_.StopWait - 1ms);
  EXPECT_TRUE(log_->Find("Timed out waiting for process to exit before restart").empty());
  clock_->Advance(1ms);
  EXPECT_TRUE(Eventually([&] {
    return log_->Has("Timed out waiting for process to exit before restart", "name", "s");
  }));
  EXPECT_TRUE(
      Eventually([&] { return log_->Has("action execution timed out", "action", "Stop"); }));
  // The queue is free again: a start is answered (the run still holds the
  // command, so it fails), and the run ends when the child finally goes.
  p->StartProc();
  EXPECT_TRUE(Eventually(
      [&] { return log_->Has("failed to execute action", "error", "process already exist"); }));
  run->Exit("signal: killed");
  EXPECT_TRUE(rec.WaitCount(EventEnded, 1));
  EXPECT_TRUE(Reaches(p, Phase::Stopped));
}

// The run ends in the very turn of the loop in which the stop's deadline
// came: the waiter is answered once, by the end, and the deadline finds
// nothing left to do.
TEST_F(DrivenSupervisionTest, ARunEndingAsTheStopDeadlineComesAnswersItsWaiterOnce) {
  Recorder rec;
  auto p = Stream(rec);
  auto run = StopHungRun(p);
  ASSERT_TRUE(run);
  ASSERT_EQ(clock_->ArmedCount(), 1u);  // the stop's deadline

  // The loop is held while the deadline comes, then ends the run before it
  // takes the deadline's report.
  auto& loop = testutil::TestRuntime().LoopForStream(p->ProcessID());
  std::latch gate(1);
  boost::asio::post(loop, [&] {
    gate.wait();
    run->ExitNow("signal: killed");
  });
  std::thread driver([&] { clock_->Advance(t_.ActionDeadline); });
  ASSERT_TRUE(Eventually([&] { return clock_->ArmedCount() == 0; }));
  gate.count_down();
  driver.join();

  ASSERT_TRUE(rec.WaitCount(EventEnded, 1));
  EXPECT_TRUE(Reaches(p, Phase::Stopped));
  EXPECT_TRUE(log_->Find("Timed out waiting for process to exit before restart").empty());
  EXPECT_TRUE(log_->Find("failed to execute action").empty());
}

// A start the system refuses (the process limit, no descriptor) fails the
// "Start" action with its text as before, but is the end of a run: the
// cause is the run's end in the stream's log, and the stream is started
// again after restart_time, within its restart limit, whose pause ends a
// storm of refusals; once the system gives children again, it runs.
TEST_F(DrivenSupervisionTest, ARefusedSpawnEndsTheRunAndIsRestartedWithinTheLimit) {
  const std::string kCause =
      "error on start cmd process: fork/exec /bin/sh: resource temporarily unavailable";
  Recorder rec;
  auto p = Stream(rec, /*restart_time=*/5, /*restart_limit=*/2);
  // The wait that follows a refusal is armed after its end is published
  // (and the action's own deadline may be armed beside it for a moment):
  // the clock moves only once it is the one wait left.
  auto armed = [&](std::chrono::nanoseconds in) {
    return Eventually(
        [&] { return clock_->ArmedCount() == 1 && clock_->NextIn() == std::optional(in); });
  };
  spawner_.FailWith(base::Error::New(kCause));
  p->StartProc();
  EXPECT_TRUE(Eventually([&] { return log_->Has("failed to execute action", "error", kCause); }));
  ASSERT_TRUE(rec.WaitCount(EventEnded, 1));
  EXPECT_EQ(rec.Texts(EventEnded), std::vector<std::string>{kCause});
  EXPECT_TRUE(Reaches(p, Phase::WaitingRestart));
  EXPECT_EQ(p->State(), StateStopped);
  // The command is cleared in the same turn as the end event, after it (as
  // after an exit): a reader that saw the event sees it gone by the turn's end.
  EXPECT_TRUE(Eventually([&] { return p->CmdString().empty(); })) << p->CmdString();
  EXPECT_EQ(rec.Count(EventStarted), 0u);

  // Each restart comes after restart_time, not before; two are allowed.
  for (size_t asked = 2; asked <= 3; asked++) {
    SCOPED_TRACE(asked);
    ASSERT_TRUE(armed(t_.RestartTimeUnit * 5));
    clock_->Advance(t_.RestartTimeUnit * 5 - 1ms);
    EXPECT_EQ(spawner_.Asked(), asked - 1);
    clock_->Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return spawner_.Asked() == asked; }));
    ASSERT_TRUE(rec.WaitCount(EventEnded, asked));
  }
  // The third refusal within the window is followed by the pause.
  EXPECT_TRUE(Reaches(p, Phase::PausedByLimit));
  ASSERT_TRUE(armed(t_.RestartLimitPause));
  EXPECT_TRUE(rec.WaitCount(EventLog, 1));
  EXPECT_EQ(rec.Texts(EventLog), std::vector<std::string>{kLimitNote});
  clock_->Advance(t_.RestartTimeUnit * 5);
  EXPECT_EQ(spawner_.Asked(), 3u);

  spawner_.FailWith(std::nullopt);
  clock_->Advance(t_.RestartLimitPause);
  EXPECT_TRUE(Began(0));
  EXPECT_TRUE(rec.WaitCount(EventStarted, 1));
  EXPECT_EQ(rec.Texts(EventStarted)[0], "Process started: /bin/sh -c fake");
  EXPECT_TRUE(Reaches(p, Phase::Running));
  EXPECT_EQ(p->State(), StateStarted);
}

}  // namespace
}  // namespace ffrule::ffprocess
