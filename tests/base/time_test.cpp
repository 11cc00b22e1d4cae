/*
 * Checks that Time writes its RFC 3339, database and console texts exactly and reads the first two
 * back to the same instant. Tables pair each instant with its expected texts or counts, including
 * instants outside the 32-bit range of seconds. Malformed texts must give an error.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;

TEST(Time, Texts) {
  struct Case {
    // The offset is in seconds: -5 * 3600 - 1800 is -05:30, so 23:30 UTC prints as 18:00. A zero
    // offset is Z in RFC 3339 text but +00:00 in database text.
    Time t;
    const char *rfc, *db, *console;
  } cases[] = {
      {Time(sys_days{2026y / 8 / 19} + 16h + 36min + 11s + 42ms, 7200, "CEST"),
       "2026-08-19T18:36:11.042+02:00", "2026-08-19 18:36:11.042+02:00",
       "2026-08-19 18:36:11.042 +0200 CEST"},
      {Time(sys_days{2026y / 1 / 1}, 0, "UTC"), "2026-01-01T00:00:00Z", "2026-01-01 00:00:00+00:00",
       "2026-01-01 00:00:00 +0000 UTC"},
      {Time(sys_days{2025y / 12 / 31} + 23h + 30min + 1ns, -5 * 3600 - 1800),
       "2025-12-31T18:00:00.000000001-05:30", "2025-12-31 18:00:00.000000001-05:30",
       "2025-12-31 18:00:00.000000001 -0530"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.Rfc3339(), c.rfc);
    EXPECT_EQ(c.t.DbText(), c.db);
    char room[Time::kTextRoom];
    EXPECT_EQ(c.t.DbText(room), c.db);
    EXPECT_EQ(c.t.ConsoleText(), c.console);
    auto [back, err] = Time::ParseRfc3339(c.rfc);
    ASSERT_FALSE(err) << c.rfc;
    // The parsed text holds no zone name, so equality with the case built with "CEST" must not
    // depend on the name.
    EXPECT_EQ(back, c.t);
    EXPECT_EQ(back.Offset(), c.t.Offset());
    auto [fromdb, err2] = Time::ParseDbText(c.db);
    ASSERT_FALSE(err2) << c.db;
    EXPECT_EQ(fromdb.DbText(), c.db);
  }
}

// Instants a 32-bit time_t cannot hold (armhf's C library has one): the
// program's own time type keeps them, in seconds and in nanoseconds.
TEST(Time, InstantsPastThirtyTwoBitSeconds) {
  // 2^31 seconds is one past the largest signed 32-bit value. Before the epoch, seconds round
  // down: 20:45:51.5 is -2^31 - 1 seconds plus 500,000,000 ns.
  struct Case {
    const char* text;
    int64_t unix_seconds;
    int64_t nanos;  // since the epoch
  } cases[] = {
      {"2038-01-19T03:14:08Z", int64_t{1} << 31, (int64_t{1} << 31) * 1'000'000'000},
      {"2106-02-07T06:28:16.000000001Z", int64_t{1} << 32, (int64_t{1} << 32) * 1'000'000'000 + 1},
      {"1901-12-13T20:45:51.5Z", -(int64_t{1} << 31) - 1,
       (-(int64_t{1} << 31) - 1) * 1'000'000'000 + 500'000'000},
      {"2262-04-11T23:47:16.854775807Z", 9'223'372'036, INT64_MAX},
      {"2200-07-01T12:00:00+05:30", 7'273'780'200, 7'273'780'200'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [t, err] = Time::ParseRfc3339(c.text);
    ASSERT_FALSE(err);
    EXPECT_EQ(t.UnixSeconds(), c.unix_seconds);
    EXPECT_EQ(t.Utc().time_since_epoch().count(), c.nanos);
    EXPECT_EQ(t.Rfc3339(), c.text);
    auto [back, err2] = Time::ParseDbText(t.DbText());
    ASSERT_FALSE(err2);
    EXPECT_EQ(back, t);
  }
}

TEST(Time, ParseRefusesMalformed) {
  for (const char* s :
       {"", "2026-08-19", "2026-13-01T00:00:00Z", "2026-08-19T18:36:11", "2026-08-19T18:36:11.Z",
        "2026-08-19T25:00:00Z", "2026-08-19T18:36:11+0200", "2026-08-19T18:36:11Zjunk"}) {
    EXPECT_TRUE(Time::ParseRfc3339(s).err) << s;
  }
}

TEST(Time, NowCarriesLocalOffset) {
  Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_TRUE(Time().IsZero());
  // Zones in use reach at most 14 hours from UTC, so the bound holds whatever the machine's local
  // zone.
  EXPECT_LT(std::abs(now.Offset()), 15 * 3600);
}

}  // namespace
}  // namespace base
