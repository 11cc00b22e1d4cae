/*
 * Follows the activeness check from stat text to restart. The first test only parses text, the
 * second asks isProcessStuck for a verdict through the fixture's fake reader, and the last starts
 * a monitor set on the loop and reads the requests that FakeProc records. States Z and D count as
 * stuck; text that can't be read or parsed does not, so a failed read never costs a stream its
 * run.
 */
#include "ffrule/ffmonitor/activeness_monitor.h"

#include <gtest/gtest.h>

#include "fake_proc.h"
#include "ffrule/ffmonitor/ffmonitor.h"

namespace ffrule::ffmonitor {
namespace {

// The letter comes after the last closing parenthesis, since a command name may hold one itself:
// "4242 (my) prog) R 1 2" gives R, not p. Without parentheses, or with only blanks after them, the
// result is empty.
TEST(ActivenessParseTest, StateLetter) {
  struct Case {
    const char* stat;
    const char* want;
  } cases[] = {
      {"4242 (ffmpeg) S 1 4242 4242 0 -1", "S"},
      {"4242 (ffmpeg) Z 1", "Z"},
      {"4242 (my) prog) R 1 2", "R"},
      {"4242 (ffmpeg)\t D 1", "D"},
      {"4242 ffmpeg S 1", ""},
      {"4242 (ffmpeg)", ""},
      {"4242 (ffmpeg)   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(getProcessState(c.stat), c.want);
  }
}

class ActivenessMonitorTest : public MonitorTest {};

TEST_F(ActivenessMonitorTest, StuckStates) {
  struct Case {
    const char* stat;  // "" for an unreadable file
    bool want;
    const char* log;
  } cases[] = {
      {"4242 (ffmpeg) S 1", false, nullptr},
      {"4242 (ffmpeg) Z 1", true, nullptr},
      {"4242 (ffmpeg) D 1", true, nullptr},
      {"4242 ffmpeg R", false, "ffmpeg process scan - unexpected /proc/stat format, skip"},
      {"", false, "Active processes scan. Failed to read /proc/4242/stat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat);
    FakeProcFiles([&](const std::string& path) { return path == "/proc/4242/stat" ? c.stat : ""; });
    int pid = 0;
    EXPECT_EQ(isProcessStuck(*proc_, pid, env_.read), c.want);
    // The pid is handed back whatever the verdict, even when the read fails; it starts at 0 in
    // each round, so 4242 can only come from the call.
    EXPECT_EQ(pid, 4242);
    if (c.log) {
      EXPECT_FALSE(log_->Find(c.log).empty());
    }
  }
  proc_->SetPID(std::nullopt);
  int pid = 0;
  EXPECT_FALSE(isProcessStuck(*proc_, pid, env_.read));
}

TEST_F(ActivenessMonitorTest, AZombieIsRestartedUntilTheMonitorStops) {
  FakeProcFiles(
      [](const std::string& path) { return path == "/proc/4242/stat" ? "4242 (ffmpeg) Z 1" : ""; });
  auto config = std::make_shared<MonitoringConfig>();
  config->EnableActivenessCheck = true;
  auto set = ProcessMonitors::NewProcessMonitors(proc_, env_);
  OnLoop([&] { set->Start(config); });
  // The monitor goes on ticking after asking: a second request comes.
  ASSERT_TRUE(testutil::Eventually([&] { return proc_->Restarts().size() >= 2; }, 20s));
  EXPECT_EQ(proc_->Restarts()[0].Event, ffmsg::EventEnded);
  EXPECT_EQ(proc_->Restarts()[0].Text,
            "Restarting due to activeness check: process is stuck (state Z/D), pid=4242");
  auto info = log_->Find("activeness monitor: FFmpeg process is stuck. Restarting");
  ASSERT_FALSE(info.empty());
  ASSERT_EQ(info[0].attrs.size(), 2u);
  // The attributes are read by position: the stream's id, which FakeProc fixes at 77, then the
  // pid.
  EXPECT_EQ(std::get<int64_t>(info[0].attrs[0].value), 77);
  EXPECT_EQ(std::get<int64_t>(info[0].attrs[1].value), 4242);
  OnLoop([&] { set->Stop(); });
}

}  // namespace
}  // namespace ffrule::ffmonitor
