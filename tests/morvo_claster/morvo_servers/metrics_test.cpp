// Host metrics: the record made of the readings, and the collection on this
// host against what /proc and statvfs say.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "morvo_claster/morvo_servers/morvo_servers.h"

namespace morvo_claster::morvo_servers {
namespace {

// Byte and block counts become whole MiB and fractions are cut, not rounded: load 0.99 gives 0,
// and 256000 - 102400 blocks of 4096 bytes give 600 MiB of used disk.
TEST(MetricsTest, RecordOfTheReadings) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    HostReadings in;
    SystemMetrics want;
  } cases[] = {
      {"ordinary host",
       {.CpuPercent = 37.9,
        .MemoryTotal = 8000 * MiB + 5,
        .MemoryAvailable = 3000 * MiB,
        .Load1 = 0.99,
        .Load5 = 3.5,
        .Load15 = 12.01,
        .BlockSize = 4096,
        .Blocks = 256 * 1000,
        .FreeBlocks = 256 * 400,
        .HostUptime = 86400,
        .Cores = 8,
        .ProgramUptime = 42},
       {37, 5000, 8000, 0, 3, 12, 600, 1000, 86400, 42, 8}},
      // More available than total (a racing read) never goes negative.
      {"available above total",
       {.MemoryTotal = 10 * MiB, .MemoryAvailable = 11 * MiB, .Blocks = 1, .FreeBlocks = 2},
       {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Less than one MiB is 0 MiB.
      {"below a MiB",
       {.MemoryTotal = MiB - 1, .BlockSize = 512, .Blocks = 2047},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeSystemMetrics(c.in), c.want) << c.name;

  // Each pair is total time, then busy time: 25 busy out of 100 elapsed is 25 percent. With no
  // time elapsed the answer is 0, not a division by zero.
  EXPECT_EQ(CpuPercent({100, 50}, {200, 75}), 25);
  EXPECT_EQ(CpuPercent({100, 50}, {100, 50}), 0);
}

// Looks one key up in /proc/meminfo and converts its kB figure to bytes; an absent key gives 0.
uint64_t MemInfo(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string k;
  uint64_t v = 0;
  std::string unit;
  while (in >> k >> v) {
    // Consumes the rest of the line, so an entry with no unit does not throw the next key off.
    std::getline(in, unit);
    if (k == key + ":") return v * 1024;
  }
  return 0;
}

TEST(MetricsTest, CollectionAgreesWithThisHost) {
  // CPU usage needs two samples; these are taken back to back, so the test can only bound the
  // result to 0 to 100.
  auto before = ReadCpuTimes();
  ASSERT_FALSE(before.err);
  auto after = ReadCpuTimes();
  ASSERT_FALSE(after.err);
  auto [m, err] = CollectSystemMetrics(before.value, after.value);
  ASSERT_FALSE(err) << err.Text();

  EXPECT_EQ(m.MemoryTotal, static_cast<int64_t>(MemInfo("MemTotal") >> 20));
  // Used memory moves between the two reads; a few MiB of slack.
  int64_t used = static_cast<int64_t>((MemInfo("MemTotal") - MemInfo("MemAvailable")) >> 20);
  EXPECT_LE(std::llabs(m.MemoryUsed - used), 64);

  struct statvfs fs {};
  ASSERT_EQ(::statvfs("/", &fs), 0);
  // f_blocks counts units of f_frsize, not of f_bsize.
  EXPECT_EQ(m.DiskTotal, static_cast<int64_t>((fs.f_blocks * fs.f_frsize) >> 20));
  int64_t disk_used = static_cast<int64_t>(((fs.f_blocks - fs.f_bfree) * fs.f_frsize) >> 20);
  EXPECT_LE(std::llabs(m.DiskUsed - disk_used), 64);

  double l1 = 0, l5 = 0, l15 = 0;
  std::ifstream("/proc/loadavg") >> l1 >> l5 >> l15;
  // Both sides are cut to whole numbers, so a small drift from 1.99 to 2.01 already differs by
  // one.
  EXPECT_LE(std::llabs(m.Load15Min - static_cast<int64_t>(l15)), 1);

  double up = 0;
  std::ifstream("/proc/uptime") >> up;
  EXPECT_LE(std::llabs(m.UptimeSeconds - static_cast<int64_t>(up)), 2);
  EXPECT_EQ(m.CpuCoreCount, ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GE(m.CpuUsage, 0);
  EXPECT_LE(m.CpuUsage, 100);
  EXPECT_GE(m.UptimeApplication, 0);
}

}  // namespace
}  // namespace morvo_claster::morvo_servers
