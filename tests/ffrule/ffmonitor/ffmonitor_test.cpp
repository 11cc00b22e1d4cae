/*
 * Tests the monitor set first on the fake stream, for its switches, then with real child processes
 * run by the engine. In the real runs a descriptor carries the MonitoringConfig, Make and
 * StartProc bring up the child, and a Recorder collects the stream's events. Each of these tests
 * waits for an EventEnded text that gives the monitor's reason and then for a second EventStarted,
 * which shows that the request led to a new run. Timings and the /proc reader are put into the
 * engine before the stream is made.
 */
#include "ffrule/ffmonitor/ffmonitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_proc.h"
#include "ffrule/testutil/engine_env.h"

namespace ffrule::ffmonitor {
namespace {

using ffmsg::EventEnded;
using testutil::Eventually;
using testutil::Recorder;

class MonitorSetTest : public MonitorTest {};

TEST_F(MonitorSetTest, SwitchesChooseTheMonitorsAndOffKeepsARunningOne) {
  auto set = ProcessMonitors::NewProcessMonitors(proc_, env_);
  // A null config is accepted and leaves the set empty.
  OnLoop([&] { set->Start(nullptr); });
  EXPECT_FALSE(set->HasMemoryMonitor() || set->HasProgressMonitor() || set->HasActivenessMonitor());

  auto all = std::make_shared<MonitoringConfig>();
  all->EnableLongTermCheck = true;
  all->EnableActivenessCheck = true;
  // A default ProgressMonitoringConfig is enough for a progress monitor to be started.
  all->Progress = ProgressMonitoringConfig{};
  OnLoop([&] { set->Start(all); });
  EXPECT_TRUE(set->HasMemoryMonitor() && set->HasProgressMonitor() && set->HasActivenessMonitor());

  // A record with every switch off starts nothing and stops nothing.
  OnLoop([&] { set->Start(std::make_shared<MonitoringConfig>()); });
  EXPECT_TRUE(set->HasMemoryMonitor() && set->HasProgressMonitor() && set->HasActivenessMonitor());

  OnLoop([&] { set->Stop(); });
  EXPECT_FALSE(set->HasMemoryMonitor() || set->HasProgressMonitor() || set->HasActivenessMonitor());
  // The second stop finds an empty set and must do no harm.
  OnLoop([&] { set->Stop(); });
}

// Real streams under their monitors: the reason of each restart is the end
// text of the run it ends.
class StreamMonitorTest : public testutil::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    engine_->monitor_timings = FastMonitorTimings();
  }
  // Compares only the start of the text, because the byte counts at its end differ from run to
  // run. With position 0, rfind tries a match at the first character alone and does not search
  // further.
  static bool HasEndStartingWith(const Recorder& rec, const std::string& prefix) {
    for (const auto& t : rec.Texts(EventEnded)) {
      if (t.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // The zeroed address asks for port 0, so the kernel picks an unused one and getsockname tells
  // which. The socket is closed again so that ffmpeg can bind the number itself.
  static int FreeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
};

TEST_F(StreamMonitorTest, GrowingMemoryRestartsTheStream) {
  // The long-term check wants each of the four steps between five samples to exceed 3 %. With the
  // usual 20 ms samples, several would fall between two writes 50 ms apart and show no growth,
  // which fails the check. At 200 ms a step is about 4 MiB, enough while the child holds less than
  // roughly 130 MiB.
  Timings t = FastMonitorTimings();
  t.MemoryTick = 50ms;
  t.HourlySample = 200ms;  // five samples a second
  engine_->monitor_timings = t;
  Recorder rec;
  auto d = std::make_shared<ffprocess::ProcDesc>();
  d->Name = "leaky";
  // Holds one more written MiB every 50 ms: about 4 MiB between samples.
  d->Profile = Profile("/usr/bin/python3",
                       "-c \"import time; l=[]; [(l.append(b'x'*1048576), time.sleep(0.05)) for _ "
                       "in iter(int, 1)]\"");
  d->IsActive = true;
  d->RestartTime = -1;
  auto m = std::make_shared<MonitoringConfig>();
  m->EnableLongTermCheck = true;
  d->Monitoring = m;
  auto p = Make(d, rec);
  p->StartProc();
  ASSERT_TRUE(Eventually(
      [&] {
        return HasEndStartingWith(rec, "Restarting due to memory leak (long-term): rss_start=");
      },
      30s))
      << ::testing::PrintToString(rec.Texts(EventEnded));
  // The stream is started again with a fresh monitor.
  ASSERT_TRUE(rec.WaitCount(ffmsg::EventStarted, 2));
  EXPECT_TRUE(p->IsActive());
}

TEST_F(StreamMonitorTest, ProgressStallOfAUdpInputRestartsTheStream) {
  // At the usual 5 ms a tick, 60 ticks last 300 ms, less than the gap between two reports, and a
  // healthy stream would be taken for stalled. At 50 ms they last 3 s.
  Timings t = FastMonitorTimings();
  t.ProgressTick = 50ms;  // 60 ticks outlast ffmpeg's one-second reports
  t.ProgressWarmup = 500ms;
  engine_->monitor_timings = t;
  int port = FreeUdpPort();
  std::string url = "udp://127.0.0.1:" + std::to_string(port);

  Recorder rec;
  auto recv = std::make_shared<ffprocess::ProcDesc>();
  recv->Name = "receiver";
  recv->Profile = Profile("ffmpeg", "ffmpeg -hide_banner -nostdin -analyzeduration 500000 -i " +
                                        url + " -f mpegts -y /dev/null");
  recv->IsActive = true;
  recv->RestartTime = -1;
  auto m = std::make_shared<MonitoringConfig>();
  // Only the total_size check is on, so the speed check can't be what ends the run.
  m->Progress = ProgressMonitoringConfig{true, false};
  recv->Monitoring = m;
  auto receiver = Make(recv, rec);
  receiver->StartProc();
  ASSERT_TRUE(rec.WaitCount(ffmsg::EventStarted, 1));

  Recorder srec;
  auto send = std::make_shared<ffprocess::ProcDesc>();
  send->Name = "sender";
  send->Profile = Profile(
      "ffmpeg",
      "ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc=size=160x120:rate=10 -f mpegts " + url);
  send->IsActive = true;
  send->RestartTime = -1;
  auto sender = Make(send, srec);
  sender->StartProc();

  // Output grows while the sender runs.
  auto grown = [&] {
    for (const auto& line : rec.Texts(ffmsg::EventLog)) {
      auto v = parseTotalSize(line);
      if (v && *v > 0) return true;
    }
    return false;
  };
  // The sender may stop only after some output was seen; otherwise the stall could begin at size
  // 0, which the check of total_size_prev=0 below rules out.
  ASSERT_TRUE(Eventually(grown, 30s));
  // UDP has no end of stream: the receiver just stops getting packets and stays alive with a
  // total_size that no longer grows.
  sender->StopProcessAndUnactive();
  ASSERT_TRUE(Eventually(
      [&] {
        return HasEndStartingWith(
            rec,
            "Restarting due to ffmpeg progress stall for 60 consecutive reports: "
            "total_size_prev=");
      },
      30s))
      << ::testing::PrintToString(rec.Texts(EventEnded));
  EXPECT_FALSE(
      HasEndStartingWith(rec,
                         "Restarting due to ffmpeg progress stall for 60 consecutive reports: "
                         "total_size_prev=0 "));
  ASSERT_TRUE(rec.WaitCount(ffmsg::EventStarted, 2));
}

TEST_F(StreamMonitorTest, AChildInUninterruptibleSleepIsRestarted) {
  // The kernel state is faked: every stat file reads as state D.
  engine_->read_proc = [](const std::string& path) -> base::Result<std::string> {
    // The length is checked first because size() - 5 is unsigned and would wrap on a shorter path.
    // The text names pid 1, yet the restart text must carry the child's real pid, so that one has
    // to come from the stream and not from the file.
    if (path.size() > 5 && path.substr(path.size() - 5) == "/stat") return {"1 (sh) D 1 1 1", {}};
    return {{}, base::Error::New("no such file")};
  };
  Recorder rec;
  auto d = ShDesc("sleep 30", -1, "stuck");
  auto m = std::make_shared<MonitoringConfig>();
  m->EnableActivenessCheck = true;
  d->Monitoring = m;
  auto p = Make(d, rec);
  p->StartProc();
  ASSERT_TRUE(Eventually([&] { return p->GetPID().has_value(); }, 20s));
  int pid = *p->GetPID();
  // Every run reads as stuck, so the run that owns this pid ends with this text even if others
  // follow it.
  ASSERT_TRUE(Eventually(
      [&] {
        return rec.Has(EventEnded,
                       "Restarting due to activeness check: process is stuck (state Z/D), pid=" +
                           std::to_string(pid));
      },
      20s));
  ASSERT_TRUE(rec.WaitCount(ffmsg::EventStarted, 2));
}

}  // namespace
}  // namespace ffrule::ffmonitor
