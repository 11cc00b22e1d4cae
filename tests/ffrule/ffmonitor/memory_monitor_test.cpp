#include "ffrule/ffmonitor/memory_monitor.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fake_proc.h"
#include "ffrule/ffmonitor/ffmonitor.h"

namespace ffrule::ffmonitor {
namespace {

constexpr uint64_t MiB = 1 << 20;

std::vector<MemSample> Samples(std::vector<uint64_t> mib, uint64_t extra_bytes_last = 0) {
  std::vector<MemSample> out;
  for (uint64_t v : mib) out.push_back({v * MiB, base::Time::Now()});
  if (!out.empty()) out.back().RSS += extra_bytes_last;
  return out;
}

TEST(MemoryCheckTest, StableGrowth) {
  struct Case {
    std::vector<uint64_t> mib;
    uint64_t extra;  // bytes added to the last value
    bool want;
  } cases[] = {
      {{100, 150, 260}, 0, true},
      {{300, 250, 260, 380}, 0, true},  // the drop to 250 starts the
                                        // measure again
      {{300, 280, 390}, 0, false},      // 280 is not below 90 % of 300
      {{100, 200, 200}, 0, false},      // exactly the threshold is no growth
      {{100, 200}, 1, true},
      {{100, 110, 130, 170, 205}, 0, true},
      {{500}, 0, false},
      {{0, 150}, 0, true},  // a zero peak never counts as a drop
      // Past 4 GiB (a 32-bit word would wrap these byte counts).
      {{4000, 4050, 4160}, 0, true},
      {{4096, 4100, 4195}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.mib));
    EXPECT_EQ(isStableGrowth(Samples(c.mib, c.extra), 100 * MiB), c.want);
  }
}

TEST(MemoryCheckTest, ShortAndLongTermWindows) {
  EXPECT_FALSE(checkShortTerm("s", Samples({100})));
  EXPECT_FALSE(checkShortTerm("s", Samples({100, 300, 500})));  // fewer than 5: no window yet
  EXPECT_TRUE(checkShortTerm("s", Samples({1, 1, 1, 1, 1, 100, 110, 130, 170, 205})));
  // 190 MiB over ten samples: below the 10-window threshold, and each five
  // grow less than 100 MiB.
  EXPECT_FALSE(checkShortTerm("s", Samples({100, 120, 140, 160, 180, 200, 220, 240, 260, 290})));
  EXPECT_TRUE(checkShortTerm("s", Samples({100, 130, 160, 190, 220, 240, 260, 280, 300, 320})));

  struct Case {
    std::vector<uint64_t> mib;
    bool want;
  } cases[] = {
      {{100, 104, 108, 112, 116}, true},
      {{100, 103, 107, 111, 115}, false},         // the first step is exactly 3 %
      {{100, 104, 108, 112}, false},              // four hourly samples only
      {{50, 50, 100, 104, 108, 112, 116}, true},  // the newest five count
      {{0, 10, 20, 30, 40}, false},               // a zero sample ends the check
      {{100, 104, 104, 112, 116}, false},
      {{5000, 5200, 5410, 5630, 5860}, true},  // above 4 GiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.mib));
    EXPECT_EQ(checkLongTerm("s", Samples(c.mib)), c.want);
  }
}

class MemoryMonitorTest : public MonitorTest {};

TEST_F(MemoryMonitorTest, ReadAnonRSS) {
  struct Case {
    const char* status;
    std::optional<uint64_t> want;
  } cases[] = {
      {"Name:\tffmpeg\nVmRSS:\t  900 kB\nRssAnon:\t    2048 kB\nRssFile:\t 10 kB\n", 2048 * 1024},
      {"RssAnon:\t 6291456 kB\n", uint64_t{6291456} * 1024},  // 6 GiB
      {"Name:\tffmpeg\nVmRSS:\t  900 kB\n", std::nullopt},
      {"RssAnon:\n", std::nullopt},
      {"RssAnon:\t12x kB\n", std::nullopt},
      {"", std::nullopt},  // unreadable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeProcFiles(
        [&](const std::string& path) { return path == "/proc/4242/status" ? c.status : ""; });
    EXPECT_EQ(readAnonRSS(4242, env_.read), c.want);
  }
  auto self = readAnonRSS(::getpid());
  ASSERT_TRUE(self);
  EXPECT_GT(*self, 0u);
}

// Every read of the status grows the memory by 30 MiB: the check at tick 20
// finds it and the text gives the oldest and newest of the ten kept samples.
TEST_F(MemoryMonitorTest, ShortTermGrowthRestartsAtTheTwentiethTick) {
  std::atomic<uint64_t> reads{0};
  FakeProcFiles([&](const std::string&) {
    uint64_t n = ++reads;
    return "RssAnon:\t" + std::to_string((100 + 30 * n) * 1024) + " kB\n";
  });
  auto config = std::make_shared<MonitoringConfig>();
  config->EnableShortTermCheck = true;
  auto set = ProcessMonitors::NewProcessMonitors(proc_, env_);
  OnLoop([&] { set->Start(config); });
  ASSERT_TRUE(proc_->WaitRestart());
  EXPECT_EQ(reads.load(), 20u);  // one sample a tick, and the monitor ended
  uint64_t first = (100 + 30 * 11) * MiB, last = (100 + 30 * 20) * MiB;
  auto r = proc_->Restarts();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Event, ffmsg::EventEnded);
  EXPECT_EQ(r[0].Text, "Restarting due to memory leak (short-term): rss_start=" +
                           std::to_string(first) + " bytes, rss_last=" + std::to_string(last) +
                           " bytes, growth=" + std::to_string(last - first) + " bytes");
  EXPECT_EQ(log_->Find("Running short-term memory check").size(), 1u);
  EXPECT_EQ(log_->Find("Short-term memory growth detected (10 min window)").size(), 1u);
  OnLoop([&] { set->Stop(); });
  OnLoop([&] { set->Stop(); });  // twice, after the monitor ended by itself: harmless
}

TEST_F(MemoryMonitorTest, WithoutAPidNoSampleIsTaken) {
  proc_->SetPID(std::nullopt);
  std::atomic<int> reads{0};
  FakeProcFiles([&](const std::string&) {
    reads++;
    return std::string("RssAnon: 1 kB\n");
  });
  auto config = std::make_shared<MonitoringConfig>();
  config->EnableShortTermCheck = true;
  auto set = ProcessMonitors::NewProcessMonitors(proc_, env_);
  OnLoop([&] { set->Start(config); });
  ASSERT_TRUE(testutil::Eventually(
      [&] { return log_->Find("Short-term check skipped: not enough samples").size() >= 2; }, 20s));
  OnLoop([&] { set->Stop(); });
  EXPECT_EQ(reads.load(), 0);
  EXPECT_TRUE(proc_->Restarts().empty());
}

TEST_F(MemoryMonitorTest, LongTermGrowthOfFiveHourlySamples) {
  std::atomic<uint64_t> reads{0};
  FakeProcFiles([&](const std::string&) {
    uint64_t n = ++reads;
    return "RssAnon:\t" + std::to_string((100 + 5 * n) * 1024) + " kB\n";
  });
  auto config = std::make_shared<MonitoringConfig>();
  config->EnableLongTermCheck = true;
  auto set = ProcessMonitors::NewProcessMonitors(proc_, env_);
  OnLoop([&] { set->Start(config); });
  ASSERT_TRUE(proc_->WaitRestart());
  EXPECT_EQ(reads.load(), 5u);  // one read per hourly sample, the check at the fifth
  EXPECT_EQ(proc_->Restarts()[0].Text,
            "Restarting due to memory leak (long-term): rss_start=" + std::to_string(105 * MiB) +
                " bytes, rss_last=" + std::to_string(125 * MiB) +
                " bytes, growth=" + std::to_string(20 * MiB) + " bytes");
  OnLoop([&] { set->Stop(); });
}

}  // namespace
}  // namespace ffrule::ffmonitor
