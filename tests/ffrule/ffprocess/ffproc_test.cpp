#include "ffrule/ffprocess/ffproc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "ffrule/ffprocess/remote.h"
#include "ffrule/testutil/engine_env.h"

namespace ffrule::ffprocess {
namespace {

using namespace std::chrono_literals;
using ffmsg::EventEnded;
using ffmsg::EventLog;
using ffmsg::EventStarted;
using testutil::Clock;
using testutil::Eventually;
using testutil::Recorder;

class FFprocTest : public testutil::EngineTest {};

const char* kTestSrc = "-hide_banner -nostdin -f lavfi -i testsrc=size=320x240:rate=25";

TEST_F(FFprocTest, FfmpegRunPublishesStartThenLinesReportsStateAndStops) {
  Recorder rec;
  auto d = std::make_shared<ProcDesc>();
  d->Name = "cam";
  d->Profile = Profile("ffmpeg", std::string("ffmpeg ") + kTestSrc + " -f null -");
  d->IsActive = true;
  d->RestartTime = 0;
  auto clock = DriveClock();
  auto p = Make(d, rec);
  p->StartProc();
  ASSERT_TRUE(rec.WaitCount(EventLog, 3));
  auto all = rec.Entries();
  ASSERT_EQ(all[0].msg.Event, EventStarted);
  EXPECT_EQ(all[0].msg.Text, std::string("Process started: ffmpeg ") + kTestSrc + " -f null -");
  EXPECT_EQ(p->State(), StateStarted);

  auto pid = p->GetPID();
  ASSERT_TRUE(pid);
  auto first = p->GetState();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->PID, *pid);
  EXPECT_EQ(first->GPU, 0);
  EXPECT_EQ(first->CPU, 0);
  EXPECT_GT(first->RSS, 0u);
  EXPECT_GE(first->VMS, first->RSS);
  EXPECT_TRUE(std::regex_match(first->Uptime, std::regex(R"(\d+:\d\d:\d\d)"))) << first->Uptime;
  // ffmpeg encodes as fast as it can, so a later reading shows real use:
  // the share is counted over the clock's time between two readings.
  ASSERT_TRUE(Eventually(
      [&] {
        AdvanceAndSettle(*clock, 1s);
        auto s = p->GetState();
        return s && s->CPU > 0;
      },
      20s));

  p->StopProc();
  ASSERT_TRUE(rec.WaitCount(EventEnded, 1));
  EXPECT_EQ(rec.Texts(EventEnded).back(), "Process stopped");
  EXPECT_EQ(rec.Entries().back().msg.Event, EventEnded);
  EXPECT_TRUE(Eventually([&] { return Gone(*pid); }, 20s));
  EXPECT_FALSE(p->GetPID());
  EXPECT_FALSE(p->GetState());
  EXPECT_EQ(p->State(), StateStopped);
  EXPECT_TRUE(p->IsActive());  // a plain stop keeps the stream active
  // restart_time is 0: a restart would have come at once. Past every delay
  // and wait nothing is armed and nothing more started.
  AdvanceAndSettle(*clock, 1h);
  EXPECT_EQ(clock->ArmedCount(), 0u);
  EXPECT_EQ(rec.Count(EventStarted), 1u);
  EXPECT_FALSE(p->GetPID());
}

TEST_F(FFprocTest, StoppedMp4RecordingIsPlayable) {
  auto dir = std::filesystem::temp_directory_path() / ("ffv-mp4-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto out = (dir / "rec.mp4").string();
  Recorder rec;
  auto d = std::make_shared<ProcDesc>();
  d->Name = "rec";
  // A small picture: on a loaded machine a larger one falls behind real time
  // and takes many seconds to reach its first second.
  d->Profile = Profile("ffmpeg",
                       "ffmpeg -re -hide_banner -nostdin -f lavfi -i "
                       "testsrc=size=160x120:rate=25 -c:v mpeg4 -y " +
                           out);
  d->IsActive = true;
  auto p = Make(d, rec);
  p->StartProc();
  // ffmpeg's status reports (ended by a lone carriage return) show progress.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& t : rec.Texts(EventLog)) {
          if (t.rfind("frame=", 0) == 0 && t.find("time=00:00:01") != std::string::npos)
            return true;
        }
        return false;
      },
      60s));
  p->StopProc();
  ASSERT_TRUE(rec.WaitCount(EventEnded, 1));
  EXPECT_EQ(rec.Texts(EventEnded).back(), "Process stopped");
  std::string probe = "ffprobe -v error -show_entries format=duration -of csv=p=0 " + out;
  FILE* f = ::popen(probe.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  int rc = ::pclose(f);
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  EXPECT_GT(std::atof(std::string(buf, n).c_str()), 0.5) << buf;
  std::filesystem::remove_all(dir);
}

TEST_F(FFprocTest, EndTextsAndRestartAfterExit) {
  struct Case {
    std::string script;
    int restart_time;
    std::string want;  // %d stands for the pid
    bool restarted;
  } cases[] = {
      {"exit 0", 1, "Process #%d exited", true},
      {"exit 3", 0, "Process #%d exited with error: exit status 3", true},
      {"kill -SEGV $$", 0, "Process #%d exited with error: signal: segmentation fault", true},
      {"exit 1", -1, "Process #%d exited with error: exit status 1", false},
  };
  auto clock = DriveClock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Recorder rec;
    // Sleep first so the pid can be read while the child runs.
    auto p = Make(ShDesc("sleep 0.3; " + c.script, c.restart_time), rec);
    p->StartProc();
    ASSERT_TRUE(Eventually([&] { return p->GetPID().has_value(); }, 20s));
    int pid = *p->GetPID();
    ASSERT_TRUE(rec.WaitCount(EventEnded, 1));
    std::string want = c.want;
    want.replace(want.find("%d"), 2, std::to_string(pid));
    EXPECT_EQ(rec.Texts(EventEnded)[0], want);
    if (c.restarted) {
      // The restart comes once its delay has passed on the clock.
      EXPECT_TRUE(Eventually(
          [&] {
            AdvanceAndSettle(*clock, engine_->timings.RestartTimeUnit);
            return rec.Count(EventStarted) >= 2;
          },
          20s));
    } else {
      AdvanceAndSettle(*clock, 1h);
      EXPECT_EQ(clock->ArmedCount(), 0u);
      EXPECT_EQ(rec.Count(EventStarted), 1u);
      EXPECT_EQ(p->State(), StateStopped);
    }
    p->StopProcessAndUnactive();
  }
}

// Out of descriptors every reading of a child's state fails the same way;
// the log says so once, not three lines per stream per reading. The loop
// reads the child's metrics on its pace: the clock is moved by one pace
// before each reading, so that each one follows a reading of the loop.
TEST_F(FFprocTest, StateReadingsOutOfDescriptorsAreLoggedOnce) {
  Recorder rec;
  auto clock = DriveClock();
  auto p = Make(ShDesc("exec sleep 30", 0), rec);
  p->StartProc();
  ASSERT_TRUE(Eventually([&] { return p->GetState().has_value(); }, 20s));

  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  std::vector<int> held;
  rlimit low = was;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor left under a low soft limit is taken before each
  // reading: one the loop frees meanwhile (the start's last close) would
  // let the readings succeed.
  int failed_open = 0;
  auto take_all = [&] {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    failed_open = errno;
  };
  size_t readings = 0;
  for (int i = 0; i < 20; i++) {
    take_all();
    AdvanceAndSettle(*clock, engine_->timings.MetricsPace);
    readings += p->GetState().has_value();
  }
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_EQ(failed_open, EMFILE);

  // The readings still answer (pid and uptime known, usage zero).
  EXPECT_EQ(readings, 20u);
  size_t noted = 0;
  for (const char* what : {"CPU Usage: ", "Memory Usage: ", "Uptime: "}) {
    for (const auto& r : log_->Starting(what)) {
      EXPECT_NE(r.message.find("too many open files"), std::string::npos) << r.message;
      noted++;
    }
  }
  EXPECT_EQ(noted, 1u);
  p->StopProc();
  ASSERT_TRUE(rec.WaitCount(EventEnded, 1));
}

// The loop reads a running child's /proc itself: at the start, then on its
// pace only while readers ask, and not at all once the child is gone;
// readers on any thread take what it published.
TEST_F(FFprocTest, MetricsAreReadOnTheLoopWhileReadersAsk) {
  Recorder rec;
  auto clock = DriveClock();
  const auto pace = engine_->timings.MetricsPace;
  auto p = Make(ShDesc("exec sleep 30", 0), rec);
  p->StartProc();
  ASSERT_TRUE(Eventually([&] { return p->GetPID().has_value(); }, 20s));
  int pid = *p->GetPID();
  auto first = p->GetState();  // read at the start: no wait for a pace
  ASSERT_TRUE(first);
  EXPECT_EQ(first->PID, pid);
  EXPECT_GT(first->VMS, 0u);

  // A reader keeps the readings going (their timer is the one armed) ...
  ASSERT_TRUE(Eventually(
      [&] {
        p->GetState();
        AdvanceAndSettle(*clock, pace);
        return clock->ArmedCount() == 1u;
      },
      20s));
  // ... the uptime comes from the start time the loop read and the clock
  // at the read ...
  p->GetState();
  AdvanceAndSettle(*clock, std::chrono::hours(1));
  auto later = p->GetState();
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->Uptime.starts_with("1:00:0")) << later->Uptime;
  // ... and with no reader for a whole pace the loop reads no more.
  AdvanceAndSettle(*clock, pace);
  AdvanceAndSettle(*clock, pace);
  EXPECT_EQ(clock->ArmedCount(), 0u);

  // Readers on several threads at once, while the loop reads on its pace.
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        auto s = p->GetState();
        if (s && s->PID == pid && s->Uptime != "") answered++;
      }
    });
  }
  for (int i = 0; i < 10; i++) AdvanceAndSettle(*clock, pace);
  for (auto& r : readers) r.join();
  EXPECT_EQ(answered.load(), 800);
  p->GetState();
  EXPECT_TRUE(Eventually([&] { return clock->ArmedCount() == 1u; }, 20s));

  p->StopProc();
  ASSERT_TRUE(rec.WaitCount(EventEnded, 1));
  EXPECT_FALSE(p->GetState());
  AdvanceAndSettle(*clock, std::chrono::hours(1));
  EXPECT_EQ(clock->ArmedCount(), 0u);
}

TEST_F(FFprocTest, ExternalKillIsAnErrorAndRestartsAfterRestartTime) {
  Recorder rec;
  auto p = Make(ShDesc("exec sleep 30", 5), rec);  // 5 tenths of a second here
  p->StartProc();
  ASSERT_TRUE(Eventually([&] { return p->GetPID().has_value(); }, 20s));
  int pid = *p->GetPID();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(rec.WaitCount(EventEnded, 1));
  EXPECT_EQ(rec.Texts(EventEnded)[0],
            "Process #" + std::to_string(pid) + " exited with error: signal: killed");
  auto ended_at = rec.Entries().back().at;
  ASSERT_TRUE(rec.WaitCount(EventStarted, 2));
  Clock::time_point restarted_at;
  for (const auto& e : rec.Entries()) {
    if (e.msg.Event == EventStarted) restarted_at = e.at;
  }
  EXPECT_GE(restarted_at - ended_at, 450ms);
  EXPECT_TRUE(log_->Find("Restart added").size() == 1);
}

TEST_F(FFprocTest, StopOfChildIgnoringTermEndsWithKill) {
  Recorder rec;
  auto p = Make(ShDesc("trap '' TERM; echo ready; sleep 30", 0), rec);
  p->StartProc();
  // The stop must come after the shell set its trap.
  ASSERT_TRUE(Eventually([&] { return rec.Has(EventLog, "ready"); }, 20s));
  auto t0 = Clock::now();
  p->StopProc();
  ASSERT_TRUE(rec.WaitCount(EventEnded, 1));
  EXPECT_EQ(rec.Texts(EventEnded)[0], "Process stopped");
  // The SIGKILL comes only after the stop wait (2 s in these tests).
  EXPECT_GE(Clock::now() - t0, 1900ms);
}

TEST_F(FFprocTest, RestartLimitPausesThenStartsAgain) {
  Recorder rec;
  auto d = ShDesc("exit 1", 0);
  d->RestartLimit = 2;
  auto p = Make(d, rec);
  p->StartProc();
  ASSERT_TRUE(Eventually(
      [&] {
        return rec.Has(EventLog, "Restart limit ended, process not restarted, wait for 60 minutes");
      },
      20s));
  EXPECT_EQ(rec.Count(EventStarted), 3u);  // the first run and two restarts
  EXPECT_TRUE(log_->Has("Restart limit ended", "name", "s"));
  auto note_at = rec.Entries().back().at;
  // After the pause (1 s here) the history is empty and the stream starts.
  ASSERT_TRUE(rec.WaitCount(EventStarted, 4));
  Clock::time_point fourth;
  for (const auto& e : rec.Entries()) {
    if (e.msg.Event == EventStarted) fourth = e.at;
  }
  EXPECT_GE(fourth - note_at, 900ms);
  p->StopProcessAndUnactive();
}

TEST_F(FFprocTest, MissingProgramFailsTheStartAndCanBeRetried) {
  Recorder rec;
  auto d = std::make_shared<ProcDesc>();
  d->Name = "missing";
  d->Profile = Profile("/nonexistent/ffmpeg-none", "-version");
  d->IsActive = true;
  d->RestartTime = -1;
  auto p = Make(d, rec);
  p->StartProc();
  EXPECT_TRUE(Eventually(
      [&] {
        return log_->Has(
            "failed to execute action", "error",
            "error on start cmd process: exec: \"/nonexistent/ffmpeg-none\": no such file "
            "or directory");
      },
      20s));
  EXPECT_EQ(rec.Count(EventStarted), 0u);
  // Cleared in the turn that logs the failure, after the line.
  EXPECT_TRUE(Eventually([&] { return p->CmdString().empty(); }, 20s)) << p->CmdString();
  // The cause is the run's end in the stream's own log.
  ASSERT_TRUE(rec.WaitCount(EventEnded, 1));
  EXPECT_EQ(rec.Texts(EventEnded)[0],
            "error on start cmd process: exec: \"/nonexistent/ffmpeg-none\": no such file or "
            "directory");

  profiles_->SetMainApplication("/bin/echo");
  p->StartProc();
  ASSERT_TRUE(rec.WaitCount(EventEnded, 2));
  EXPECT_EQ(rec.Texts(EventStarted)[0], "Process started: /bin/echo -version");
  EXPECT_EQ(rec.Texts(EventLog)[0], "-version");
}

TEST_F(FFprocTest, SecondStartFailsWhileTheRunHoldsItsCommand) {
  Recorder rec;
  auto p = Make(ShDesc("sleep 30"), rec);
  p->StartProc();
  p->StartProc();
  ASSERT_TRUE(Eventually(
      [&] { return log_->Has("failed to execute action", "error", "process already exist"); },
      20s));
  EXPECT_EQ(rec.Count(EventStarted), 1u);
}

TEST_F(FFprocTest, StopWithoutRunFails) {
  Recorder rec;
  auto p = Make(ShDesc("true"), rec);
  p->StopProc();
  ASSERT_TRUE(Eventually(
      [&] {
        return log_->Has("failed to execute action", "error",
                         "try to stop nil cmd process, process name: s");
      },
      20s));
  EXPECT_EQ(p->State(), StateStopped);
}

TEST_F(FFprocTest, OutputLines) {
  struct Case {
    const char* script;
    std::vector<std::string> want;
  } cases[] = {
      {"printf 'a\\r\\nb'", {"a", "b"}},
      {"printf 'x\\ry\\n\\n\\nz\\n'", {"x", "y", "z"}},
      {"echo out; echo err >&2", {"out", "err"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Recorder rec;
    auto p = Make(ShDesc(c.script), rec);
    p->StartProc();
    ASSERT_TRUE(rec.WaitCount(EventEnded, 1));
    auto lines = rec.Texts(EventLog);
    std::sort(lines.begin(), lines.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
    EXPECT_EQ(rec.Entries().back().msg.Event, EventEnded);  // the end comes after the last line
  }
}

TEST_F(FFprocTest, LongOutputWithoutLineFeedIsCutAndNeverBlocks) {
  Recorder rec;
  auto p = Make(ShDesc("head -c 3000000 /dev/zero | tr '\\\\0' x; echo; echo done"), rec);
  p->StartProc();
  ASSERT_TRUE(rec.WaitCount(EventEnded, 1));
  auto lines = rec.Texts(EventLog);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), 1048576u);
  EXPECT_EQ(lines[1].size(), 1048576u);
  EXPECT_EQ(lines[2].size(), 3000000u - 2 * 1048576u);
  EXPECT_EQ(lines[3], "done");
  EXPECT_EQ(rec.Texts(EventEnded)[0].rfind("Process #", 0), 0u);
}

TEST_F(FFprocTest, GrandchildHoldingThePipesEndsTheRunAfterTheGrace) {
  auto t = testutil::FastTimings();
  t.PipeGrace = 5s;
  MakeEngine(t);
  Recorder rec;
  auto p = Make(ShDesc("sleep 30 & echo $!; exit 0"), rec);
  p->StartProc();
  ASSERT_TRUE(rec.WaitCount(EventLog, 1));
  int grandchild = std::stoi(rec.Texts(EventLog)[0]);
  auto child_exit_seen = Clock::now();
  ASSERT_TRUE(rec.WaitCount(EventEnded, 1, 30s));
  auto took = Clock::now() - child_exit_seen;
  EXPECT_GE(took, 4500ms);
  EXPECT_LE(took, 10s);
  EXPECT_EQ(rec.Texts(EventEnded)[0].find("Process #"), 0u);
  EXPECT_EQ(rec.Texts(EventEnded)[0].find("error"), std::string::npos);
  ::kill(grandchild, SIGKILL);
}

TEST_F(FFprocTest, InactiveStreamIsNotStartedAndStartIfActive) {
  Recorder idle_rec, rec;
  auto idle = ShDesc("sleep 30");
  idle->IsActive = false;
  Make(idle, idle_rec)->StartIfActive(0ms);  // queues nothing
  auto p = Make(ShDesc("sleep 30"), rec);
  auto t0 = Clock::now();
  p->StartIfActive(300ms);
  ASSERT_TRUE(rec.WaitCount(EventStarted, 1));
  EXPECT_GE(rec.Entries()[0].at - t0, 290ms);
  p->StopProcessAndUnactive();
  ASSERT_TRUE(rec.WaitCount(EventEnded, 1));
  EXPECT_FALSE(p->IsActive());
  EXPECT_EQ(idle_rec.Count(EventStarted), 0u);
}

TEST_F(FFprocTest, TriggerCheckQueuesStopAndStart) {
  Recorder rec;
  auto t = std::make_shared<triggers::CustomTrigger>();
  t->Text = "boom";
  triggers_->AddCustomTrigger(t);
  auto p = Make(ShDesc("echo boom; sleep 30"), rec);
  p->SetTrigger(t->Id);
  EXPECT_EQ(base::ToJson(*p->Desc()->Triggers),
            R"({"custom_triggers_id":[101],"static_triggers_id":null})");
  p->StartProc();
  // Each run prints "boom", so the stream is restarted again and again.
  ASSERT_TRUE(rec.WaitCount(EventStarted, 2));
  EXPECT_TRUE(rec.Has(EventEnded, "Process stopped"));
  EXPECT_FALSE(log_->Find("Triggered:").empty());
  p->UnSetTrigger(t->Id);
  EXPECT_EQ(base::ToJson(*p->Desc()->Triggers),
            R"({"custom_triggers_id":[],"static_triggers_id":null})");
}

class FakeServers : public RemoteServers {
 public:
  void StartProcess(int64_t server_id, const std::string& command, const std::string& path,
                    int64_t stream_id, Done done) override {
    {
      std::lock_guard lock(mu);
      calls.push_back(fmt::format("start {} [{}] [{}] {}", server_id, command, path, stream_id));
    }
    if (hold) {
      std::lock_guard lock(mu);
      held = std::move(done);
      return;
    }
    done(refuse ? base::Error::New("refused") : base::Error{});
  }
  // Answers the start held back (hold set) as a success.
  void Release() {
    Done done;
    {
      std::lock_guard lock(mu);
      done = std::move(held);
    }
    if (done) done({});
  }
  void StopProcess(int64_t server_id, const std::string& command, Done done) override {
    {
      std::lock_guard lock(mu);
      calls.push_back(fmt::format("stop {} [{}]", server_id, command));
    }
    done({});
  }
  base::Result<std::string> GetServerApplication(int64_t) override { return {"/opt/ff", {}}; }
  base::Result<std::string> GetServerAlternativeApplications(int64_t, int64_t) override {
    return {"", base::Error::New("no such application")};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<bool> refuse{false};
  std::atomic<bool> hold{false};
  Done held;
};

// The operator stops a stream (and makes it inactive) while its start is
// under way: the start completes, then the stop, and the stream ends
// stopped and inactive, so nothing starts it again.
TEST_F(FFprocTest, AStopDuringAStartLeavesTheStreamInactive) {
  auto servers = std::make_shared<FakeServers>();
  servers->hold = true;
  engine_->remote.Set(servers);
  Recorder rec;
  auto d = std::make_shared<ProcDesc>();
  d->Id = 43;
  d->Name = "remote";
  d->Profile = Profile("ffmpeg", "ffmpeg -i in.ts out.ts");
  d->IsActive = true;
  d->ServerId = 3;
  auto p = Make(d, rec);
  p->StartProc();
  ASSERT_TRUE(Eventually([&] { return servers->Calls().size() == 1; }, 20s));
  p->StopProcessAndUnactive();
  EXPECT_FALSE(p->IsActive());
  servers->Release();
  ASSERT_TRUE(Eventually([&] { return servers->Calls().size() == 2; }, 20s));
  EXPECT_EQ(servers->Calls()[1], "stop 3 [ -i in.ts out.ts]");
  EXPECT_TRUE(Eventually([&] { return !p->IsActive(); }, 5s));
  EXPECT_EQ(rec.Count(EventStarted), 1u);
  engine_->remote.Set(nullptr);
}

TEST_F(FFprocTest, RemoteStreamStartsAndStopsOnTheChildServer) {
  auto servers = std::make_shared<FakeServers>();
  engine_->remote.Set(servers);
  Recorder rec;
  auto d = std::make_shared<ProcDesc>();
  d->Id = 42;
  d->Name = "remote";
  d->Profile = Profile("ffmpeg", "ffmpeg -i in.ts out.ts");
  d->IsActive = true;
  d->ServerId = 3;
  auto p = Make(d, rec);
  p->StartProc();
  ASSERT_TRUE(rec.WaitCount(EventStarted, 1));
  EXPECT_EQ(rec.Texts(EventStarted)[0], "Process started: ffmpeg -i in.ts out.ts");
  EXPECT_EQ(p->CmdString(), " -i in.ts out.ts");
  EXPECT_FALSE(p->GetPID());
  EXPECT_FALSE(p->GetState());
  p->StopProc();
  ASSERT_TRUE(Eventually([&] { return servers->Calls().size() == 2; }, 20s));
  EXPECT_EQ(servers->Calls()[0], "start 3 [ -i in.ts out.ts] [/opt/ff] 42");
  EXPECT_EQ(servers->Calls()[1], "stop 3 [ -i in.ts out.ts]");
  EXPECT_TRUE(Eventually([&] { return p->CmdString().empty(); }, 20s));

  servers->refuse = true;
  p->StartProc();
  ASSERT_TRUE(Eventually(
      [&] {
        return log_->Has("failed to execute action", "error",
                         "error on start process on server: refused");
      },
      20s));
  // The failure is logged within the turn that clears the command, before
  // its view goes out.
  EXPECT_TRUE(Eventually([&] { return p->CmdString().empty(); }, 20s)) << p->CmdString();
  EXPECT_TRUE(p->IsActive());
  engine_->remote.Set(nullptr);
}

}  // namespace
}  // namespace ffrule::ffprocess
