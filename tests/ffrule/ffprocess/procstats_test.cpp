#include "ffrule/ffprocess/procstats.h"

#include <gtest/gtest.h>

#include <string>

namespace ffrule::ffprocess {
namespace {

// A /proc/<pid>/stat line with the given command name and the fields this
// reader uses; the others hold what a kernel prints for them.
std::string StatLine(const std::string& comm, const std::string& utime, const std::string& stime,
                     const std::string& start, const std::string& vsize, const std::string& rss) {
  return "4242 (" + comm + ") S 1 4242 4242 0 -1 4194560 5120 0 0 0 " + utime + " " + stime +
         " 0 0 20 0 3 0 " + start + " " + vsize + " " + rss +
         " 4294967295 65536 1234567 3204446000 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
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

}  // namespace
}  // namespace ffrule::ffprocess
