/*
 * Tests the two parsers for ffmpeg's progress text and then the monitor that uses them. Lines
 * published on the fake stream give the monitor its latest values, and its own ticks do the
 * counting, so one line is enough to build up a stall. After 60 bad ticks in a row the monitor
 * asks FakeProc for a restart. Sets are started and stopped on the loop they tick on.
 */
#include "ffrule/ffmonitor/progress_monitor.h"

#include <gtest/gtest.h>

#include "fake_proc.h"
#include "ffrule/ffmonitor/ffmonitor.h"

namespace ffrule::ffmonitor {
namespace {

// The first value in a line wins: "total_size=7\rtotal_size=9" gives 7. Signs and letters make a
// size invalid. A speed may have blanks around its number and at most one x after it, so "3 x" is
// 3.0 but "1.5xx" is nothing, as is N/A in either case.
TEST(ProgressParseTest, TotalSizeAndSpeed) {
  struct SizeCase {
    const char* line;
    std::optional<uint64_t> want;
  } sizes[] = {
      {"total_size=1048576", 1048576},  {"total_size=  12  ", 12},
      {"total_size=abc", std::nullopt}, {"total_size=", std::nullopt},
      {"total_size=-5", std::nullopt},  {"out_time=00:00:01 total_size=7\rtotal_size=9", 7},
      {"frame=1", std::nullopt},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseTotalSize(c.line), c.want);
  }
  struct SpeedCase {
    const char* line;
    std::optional<double> want;
  } speeds[] = {
      {"speed=1.02x", 1.02},
      {"speed=   0x", 0.0},
      {"speed=N/A", std::nullopt},
      {"speed=n/a", std::nullopt},
      {"speed=1.5xx", std::nullopt},
      {"speed=", std::nullopt},
      {"speed=2", 2.0},
      {"speed=3 x", 3.0},
      {"frame=  250 fps= 25 q=-0.0 size=N/A time=00:00:10.00 bitrate=N/A speed=   1x", 1.0},
      {"speed=0.5x\nspeed=9x", 0.5},
  };
  for (const auto& c : speeds) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseSpeed(c.line), c.want);
  }
}

class ProgressMonitorTest : public MonitorTest {
 protected:
  // Starts a set whose config names only the progress checks; the caller keeps the set and stops
  // it on the loop.
  std::unique_ptr<ProcessMonitors> StartProgress(bool size, bool speed) {
    auto config = std::make_shared<MonitoringConfig>();
    config->Progress = ProgressMonitoringConfig{size, speed};
    auto set = ProcessMonitors::NewProcessMonitors(proc_, env_);
    OnLoop([&] { set->Start(config); });
    return set;
  }
};

TEST_F(ProgressMonitorTest, ZeroSpeedForSixtyTicksRestarts) {
  auto set = StartProgress(false, true);
  proc_->Publish(ffmsg::EventEnded, "speed=5x");  // not an output line: ignored
  proc_->Publish(ffmsg::EventLog, "speed=0x");
  ASSERT_TRUE(proc_->WaitRestart());
  auto r = proc_->Restarts();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Event, ffmsg::EventEnded);
  EXPECT_EQ(r[0].Text, "Restarting due to ffmpeg progress speed=0.000 for 60 consecutive reports");
  auto warns = log_->Find("Progress monitor detected zero speed");
  // One warning a tick up to the sixtieth, and none after it: the monitor ends with its request.
  ASSERT_EQ(warns.size(), 60u);
  EXPECT_EQ(testutil::LogCapture::Attr(warns.back(), "name"), "fake");
  OnLoop([&] { set->Stop(); });
}

TEST_F(ProgressMonitorTest, GrowthResetsTheStallCount) {
  auto set = StartProgress(true, false);
  proc_->Publish(ffmsg::EventLog, "total_size=100");
  // Five stalls leave about 55 ticks of 5 ms, some 275 ms, to publish the growth before a restart
  // would come. With the count reset, the total is at least 5 + 60 = 65.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return log_->Find("Progress monitor detected stalled total_size").size() >= 5; }, 20s));
  EXPECT_TRUE(proc_->Restarts().empty());
  proc_->Publish(ffmsg::EventLog, "total_size=200");
  ASSERT_TRUE(proc_->WaitRestart());
  EXPECT_EQ(
      proc_->Restarts()[0].Text,
      "Restarting due to ffmpeg progress stall for 60 consecutive reports: total_size_prev=200 "
      "total_size_curr=200");
  // The count began again after the growth: more than 60 stall warnings in all.
  EXPECT_GT(log_->Find("Progress monitor detected stalled total_size").size(), 60u);
  OnLoop([&] { set->Stop(); });
}

TEST_F(ProgressMonitorTest, NothingCountsWithoutAValueOrWithTheChecksOff) {
  auto off = StartProgress(false, false);
  auto speed_only = ProcessMonitors::NewProcessMonitors(proc_, env_);
  auto config = std::make_shared<MonitoringConfig>();
  config->Progress = ProgressMonitoringConfig{true, true};
  OnLoop([&] { speed_only->Start(config); });  // a control that does count, once it has a size
  proc_->Publish(ffmsg::EventLog, "total_size=1");
  ASSERT_TRUE(proc_->WaitRestart());
  // Both sets hear the same line from the same stream, so a single restart means that the set with
  // its checks off asked for none.
  EXPECT_EQ(proc_->Restarts().size(), 1u);
  EXPECT_TRUE(
      log_->Find("Progress monitor speed sample collected").empty());  // no speed was ever read
  OnLoop([&] { off->Stop(); });
  OnLoop([&] { speed_only->Stop(); });
}

}  // namespace
}  // namespace ffrule::ffmonitor
