#include "ffrule/ffprocess/procstats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace ffrule::ffprocess {
namespace {

// The CPU time this process has used, all its threads together.
double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A /proc/<pid>/stat line with the given command name and the fields this
// reader uses; the others hold what a kernel prints for them.
std::string StatLine(const std::string& comm, const std::string& utime, const std::string& stime,
                     const std::string& start, const std::string& vsize, const std::string& rss) {
  return "4242 (" + comm + ") S 1 4242 4242 0 -1 4194560 5120 0 0 0 " + utime + " " + stime +
         " 0 0 20 0 3 0 " + start + " " + vsize + " " + rss +
         " 4294967295 65536 1234567 3204446000 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
}

// A handle made while `child` ran; the child has been killed and reaped
// since, so every reading of the handle meets a gone process.
void GoneProcess(pid_t& child, ProcStats& gone) {
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    _exit(0);
  }
  auto [made, err] = ProcStats::New(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(err) << err.Text();
  gone = made;
}

TEST(ProcStatsTest, ParseStatKeepsCountsPastThirtyTwoBits) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  struct Case {
    const char* name;
    std::string line;
    uint64_t ticks, start, vsize;
    int64_t rss_pages;
  } cases[] = {
      {"small", StatLine("ffmpeg", "12", "3", "500", "1048576", "256"), 15, 500, 1048576, 256},
      // A 32-bit board reports these past 2^32: a long-running child's
      // ticks, a start long after boot, more than 4 GiB of address space.
      {"past 2^32",
       StatLine("ffmpeg", "4294967296", "4294967295", "8589934592", std::to_string(6 * GiB),
                "3145728"),
       8589934591, 8589934592, 6 * GiB, 3145728},
      {"blanks and parentheses in the name", StatLine("a) (b c", "1", "2", "3", "4", "5"), 3, 3, 4,
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [st, err] = ProcStats::ParseStat(c.line);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(st.ticks, c.ticks);
    EXPECT_EQ(st.start, c.start);
    EXPECT_EQ(st.vsize, c.vsize);
    EXPECT_EQ(st.rss_pages, c.rss_pages);
  }
  for (const std::string& bad :
       {std::string("4242 ffmpeg S 1"), std::string("4242 (ffmpeg) S 1 2 3"),
        StatLine("ffmpeg", "x", "2", "3", "4", "5"), StatLine("ffmpeg", "1", "2", "3", "-4", "5"),
        std::string("")}) {
    EXPECT_TRUE(ProcStats::ParseStat(bad).err) << bad;
  }
}

// A failed reading names its cause: "no such file or directory" only for a
// process that is gone, "too many open files" when the service has no
// descriptor left (not a gone process, whatever the log says).
TEST(ProcStatsTest, AFailedReadingNamesItsCause) {
  pid_t child = 0;
  ProcStats gone;
  ASSERT_NO_FATAL_FAILURE(GoneProcess(child, gone));
  uint64_t rss = 0, vms = 0;
  base::Error err = gone.Memory(rss, vms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open /proc/" + std::to_string(child) + "/stat: no such file or directory");

  auto [self, serr] = ProcStats::New(::getpid());
  ASSERT_FALSE(serr) << serr.Text();
  ASSERT_FALSE(self.Memory(rss, vms));
  // Every descriptor below a lowered soft limit taken.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int top = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  ::close(top);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(top) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  err = self.Memory(rss, vms);
  std::string cpu_error = self.CPUPercent().err.Text();
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  const std::string want =
      "open /proc/" + std::to_string(::getpid()) + "/stat: too many open files";
  EXPECT_EQ(err.Text(), want);
  EXPECT_EQ(cpu_error, want);
  EXPECT_FALSE(self.Memory(rss, vms)) << "with descriptors back";
  EXPECT_GT(rss, 0u);
}

// One reading gives what the three separate ones give; the start time is
// the same at every reading of a handle, and a gone process fails the
// reading with its cause.
TEST(ProcStatsTest, TakeGivesTheThreeReadingsAtOnce) {
  auto [self, serr] = ProcStats::New(::getpid());
  ASSERT_FALSE(serr) << serr.Text();
  auto [created, cerr] = self.CreateTime();
  ASSERT_FALSE(cerr) << cerr.Text();
  auto [first, ferr] = self.Take();
  ASSERT_FALSE(ferr) << ferr.Text();
  ASSERT_FALSE(first.created_err) << first.created_err.Text();
  EXPECT_EQ(first.cpu, 0) << "no earlier reading of this handle";
  EXPECT_GT(first.rss, 0u);
  EXPECT_GE(first.vms, first.rss);
  // Worked out from a tick count, so a few ms apart between two workings.
  EXPECT_NEAR(static_cast<double>(first.created_ms), static_cast<double>(created), 50);

  // Work for the next reading's CPU share: 50 ms of this process's own CPU
  // time, not of the wall clock, which a busy machine may spend elsewhere
  // (/proc counts CPU in 10-ms ticks, so less could read as none).
  volatile uint64_t spin = 0;
  for (const double end = ProcessCpuSeconds() + 0.05; ProcessCpuSeconds() < end;) {
    spin = spin + 1;
  }
  auto [second, err2] = self.Take();
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_GT(second.cpu, 0);
  EXPECT_EQ(second.created_ms, first.created_ms);

  pid_t child = 0;
  ProcStats gone;
  ASSERT_NO_FATAL_FAILURE(GoneProcess(child, gone));
  EXPECT_EQ(gone.Take().err.Text(),
            "open /proc/" + std::to_string(child) + "/stat: no such file or directory");
}

}  // namespace
}  // namespace ffrule::ffprocess
