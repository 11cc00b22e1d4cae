/*
 * Parses cron expressions and compares the run that follows a given moment with the expected RFC
 * 3339 text, offset included. NextText does both steps and turns an error into text too, so a
 * table row that fails to parse shows the reason in its mismatch. RunCases applies it to a table
 * of rows. Successive runs are checked by feeding each result back into Next, and refused
 * expressions by their full error text. The test of the local zone runs in a child process,
 * because that zone must come from a TZ variable set before it is first read.
 */
#include "ffrule/ffprocess/planner/cron_schedule.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testutil/time_at.h"

namespace ffrule::ffprocess::planner {
namespace {

using testutil::At;

// The next run of `expr` after `now` as RFC 3339 text ("" for the zero time),
// reading the expression in `local` when it names no zone.
std::string NextText(const std::string& expr, const char* now, const char* local = "Etc/UTC") {
  // The zone given here counts only for an expression without a CRON_TZ= or TZ= prefix.
  auto [s, err] = Parse(expr, date::locate_zone(local));
  if (err) return "error: " + err.Text();
  base::Time next = s.Next(At(now));
  return next.IsZero() ? "" : next.Rfc3339();
}

// An empty `want` stands for a schedule that has no next run, such as 30 February.
struct NextCase {
  const char* expr;
  const char* now;
  const char* want;
};

void RunCases(const std::vector<NextCase>& cases, const char* local = "Etc/UTC") {
  for (const NextCase& c : cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(NextText(c.expr, c.now, local), c.want) << c.expr << " after " << c.now;
  }
}

// 2024-05-10 is a Friday.
TEST(CronSchedule, FieldsAndSteps) {
  RunCases({
      {"* * * * *", "2024-05-10T10:15:30.5Z", "2024-05-10T10:16:00Z"},
      {"* * * * *", "2024-05-10T10:15:00Z", "2024-05-10T10:16:00Z"},  // strictly after
      {"0 8 * * *", "2024-05-10T07:59:59.999Z", "2024-05-10T08:00:00Z"},
      {"0 8 * * *", "2024-05-10T12:00:00Z", "2024-05-11T08:00:00Z"},
      {"30 4 1 * *", "2024-05-10T12:00:00Z", "2024-06-01T04:30:00Z"},
      {"0 0 1 1 *", "2024-12-31T23:59:00Z", "2025-01-01T00:00:00Z"},
      {"0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 31 * *", "2024-04-01T00:00:00Z", "2024-05-31T00:00:00Z"},
      {"59 23 31 12 *", "2024-05-10T00:00:00Z", "2024-12-31T23:59:00Z"},
      {"*/15 * * * *", "2024-05-10T10:14:00Z", "2024-05-10T10:15:00Z"},
      {"*/15 * * * *", "2024-05-10T10:45:00Z", "2024-05-10T11:00:00Z"},
      {"5-20/5 * * * *", "2024-05-10T10:20:00Z", "2024-05-10T11:05:00Z"},
      {"10/20 * * * *", "2024-05-10T10:31:00Z", "2024-05-10T10:50:00Z"},
      {"10/20 * * * *", "2024-05-10T10:50:00Z", "2024-05-10T11:10:00Z"},
      {"0 9-17/4 * * *", "2024-05-10T13:00:00Z", "2024-05-10T17:00:00Z"},
      {"0 9-17/4 * * *", "2024-05-10T17:00:00Z", "2024-05-11T09:00:00Z"},
      {"0 */7 * * *", "2024-05-10T21:00:00Z", "2024-05-11T00:00:00Z"},
      {"0,30 6,18 * * *", "2024-05-10T06:30:00Z", "2024-05-10T18:00:00Z"},
      {"1-3,58 * * * *", "2024-05-10T10:03:00Z", "2024-05-10T10:58:00Z"},
      {"  0   8 *\t* *  ", "2024-05-10T12:00:00Z", "2024-05-11T08:00:00Z"},
      {"*/100 * * * *", "2024-05-10T10:00:00Z", "2024-05-10T11:00:00Z"},
  });
}

TEST(CronSchedule, NamesAndSunday) {
  // Names are read in any letter case and work in lists, ranges and steps: "Mar-may/2" is March
  // and May without April. Sunday is both 0 and 7, so "5-7" is Friday to Sunday: from Sunday 12
  // May the next run is Friday the 17th.
  RunCases({
      {"0 12 * JAN,jul *", "2024-02-01T00:00:00Z", "2024-07-01T12:00:00Z"},
      {"0 12 * Mar-may/2 *", "2024-03-31T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"0 12 * * mon-FRI", "2024-05-10T12:00:00Z", "2024-05-13T12:00:00Z"},
      {"0 0 * * SUN", "2024-05-10T00:00:00Z", "2024-05-12T00:00:00Z"},
      {"0 0 * * 0", "2024-05-10T00:00:00Z", "2024-05-12T00:00:00Z"},
      {"0 0 * * 7", "2024-05-10T00:00:00Z", "2024-05-12T00:00:00Z"},
      {"0 0 * * 5-7", "2024-05-10T00:00:00Z", "2024-05-11T00:00:00Z"},
      {"0 0 * * 5-7", "2024-05-11T00:00:00Z", "2024-05-12T00:00:00Z"},
      {"0 0 * * 5-7", "2024-05-12T00:00:00Z", "2024-05-17T00:00:00Z"},
      {"0 0 * * sat,7", "2024-05-12T00:00:00Z", "2024-05-18T00:00:00Z"},
  });
}

// When both day fields are restricted a day matches either; when one starts
// with "*" or "?" both must match.
TEST(CronSchedule, DayOfMonthAndDayOfWeek) {
  RunCases({
      {"0 0 1-7 * 1", "2024-05-10T00:00:00Z", "2024-05-13T00:00:00Z"},  // Monday
      {"0 0 13 * 5", "2024-05-10T00:00:00Z", "2024-05-13T00:00:00Z"},   // the 13th
      {"0 0 13 * 5", "2024-05-13T00:00:00Z", "2024-05-17T00:00:00Z"},   // Friday
      {"0 0 * 5 1", "2024-05-28T00:00:00Z", "2025-05-05T00:00:00Z"},    // May and Monday
      {"0 0 ? * 1", "2024-05-10T00:00:00Z", "2024-05-13T00:00:00Z"},
      {"0 0 */2 * 5", "2024-05-10T00:00:00Z", "2024-05-17T00:00:00Z"},  // odd day and Friday
      {"0 0 1 * ?", "2024-05-10T00:00:00Z", "2024-06-01T00:00:00Z"},
      {"0 0 1 * */2", "2024-05-10T00:00:00Z", "2024-06-01T00:00:00Z"},  // a Saturday
      {"0 0 30 2 *", "2024-01-01T00:00:00Z", ""},                       // never
      {"0 0 31 4,6,9,11 *", "2024-01-01T00:00:00Z", ""},
      {"0 0 30 2 1", "2024-05-10T00:00:00Z", "2025-02-03T00:00:00Z"},  // February's Mondays
  });
}

TEST(CronSchedule, Descriptors) {
  // The named descriptors stand for fixed calendar times, while "@every" adds its interval to the
  // moment asked about. The fraction of that moment is dropped first, so 10:15:30.25 plus 1h30m
  // gives 11:45:30. A fraction in the interval itself is kept, as with 1.5s.
  RunCases({
      {"@yearly", "2024-05-10T10:15:30Z", "2025-01-01T00:00:00Z"},
      {"@annually", "2024-05-10T10:15:30Z", "2025-01-01T00:00:00Z"},
      {"@monthly", "2024-05-10T10:15:30Z", "2024-06-01T00:00:00Z"},
      {"@weekly", "2024-05-10T10:15:30Z", "2024-05-12T00:00:00Z"},
      {"@daily", "2024-05-10T10:15:30Z", "2024-05-11T00:00:00Z"},
      {"@midnight", "2024-05-10T10:15:30Z", "2024-05-11T00:00:00Z"},
      {"@hourly", "2024-05-10T10:15:30Z", "2024-05-10T11:00:00Z"},
      {"@every 1h30m", "2024-05-10T10:15:30.25Z", "2024-05-10T11:45:30Z"},
      {"@every 10s", "2024-05-10T10:15:30Z", "2024-05-10T10:15:40Z"},
      {"@every 1.5s", "2024-05-10T10:15:30Z", "2024-05-10T10:15:31.5Z"},
      {"@every 2h45m10s", "2024-05-10T10:15:30Z", "2024-05-10T13:00:40Z"},
      {"@every 1500ms", "2024-05-10T10:15:30Z", "2024-05-10T10:15:31.5Z"},
      {"@every 36h", "2024-05-10T10:15:30Z", "2024-05-11T22:15:30Z"},
  });
}

TEST(CronSchedule, Zones) {
  // The result carries the offset of the schedule's zone on that day, so New York shows -04:00 in
  // May and -05:00 in January. 13:00Z in May is exactly 09:00 there, and since the next run is
  // strictly later it falls on the following day. In the same way 15:00Z is already midnight of 11
  // May in Tokyo, so the daily run comes on the 12th.
  RunCases({
      {"CRON_TZ=America/New_York 0 9 * * *", "2024-05-10T12:00:00Z", "2024-05-10T09:00:00-04:00"},
      {"CRON_TZ=America/New_York 0 9 * * *", "2024-05-10T13:00:00Z", "2024-05-11T09:00:00-04:00"},
      {"CRON_TZ=America/New_York 0 9 * * *", "2024-01-10T15:00:00Z", "2024-01-11T09:00:00-05:00"},
      // Spring forward on 10 March: 02:30 does not exist there that day.
      {"CRON_TZ=America/New_York 30 2 * * *", "2024-03-09T12:00:00Z", "2024-03-11T02:30:00-04:00"},
      {"TZ=Asia/Tokyo 0 0 * * *", "2024-05-10T14:59:00Z", "2024-05-11T00:00:00+09:00"},
      {"TZ=Asia/Tokyo 0 0 * * *", "2024-05-10T15:00:00Z", "2024-05-12T00:00:00+09:00"},
      {"CRON_TZ=Asia/Tokyo @daily", "2024-05-10T15:00:00Z", "2024-05-12T00:00:00+09:00"},
      // Monday morning in Tokyo while it is still Sunday in UTC.
      {"CRON_TZ=Asia/Tokyo 0 8 * * MON", "2024-05-12T20:00:00Z", "2024-05-13T08:00:00+09:00"},
      {"CRON_TZ=Asia/Tokyo @every 1h", "2024-05-10T10:00:00Z", "2024-05-10T20:00:00+09:00"},
      {"  CRON_TZ=Asia/Tokyo   0 8 * * *", "2024-05-10T00:00:00Z", "2024-05-11T08:00:00+09:00"},
  });
  // The zone of the expression wins over the local one.
  RunCases({{"CRON_TZ=Asia/Tokyo 0 8 * * *", "2024-05-10T00:00:00Z", "2024-05-11T08:00:00+09:00"},
            {"0 8 * * *", "2024-05-10T00:00:00Z", "2024-05-10T08:00:00-04:00"}},
           "America/New_York");
}

TEST(CronSchedule, ZoneAndTextAreKept) {
  auto [s, err] = Parse("CRON_TZ=Asia/Tokyo 0 8 * * *", date::locate_zone("Etc/UTC"));
  ASSERT_FALSE(err) << err.Text();
  // The text is kept whole, with the zone prefix still in it.
  EXPECT_EQ(s.Text(), "CRON_TZ=Asia/Tokyo 0 8 * * *");
  EXPECT_EQ(s.Zone()->name(), "Asia/Tokyo");
  // The returned time is in the schedule's zone, though the moment passed in was UTC.
  EXPECT_EQ(s.Next(At("2024-05-10T00:00:00Z")).Zone(), "JST");
  // A schedule that was not made by Parse has no runs and answers with the zero time, just like
  // one whose date does not exist.
  EXPECT_TRUE(Schedule().Next(At("2024-05-10T00:00:00Z")).IsZero());
}

// Successive runs through the two daylight-saving days of Berlin in 2024:
// 31 March skips 02:00-03:00, 27 October repeats it.
TEST(CronSchedule, DaylightSavingDays) {
  struct Case {
    const char* expr;
    const char* from;
    std::vector<const char*> runs;
  } cases[] = {
      // A fixed wall time in the gap does not run that day.
      {"30 2 * * *",
       "2024-03-30T00:00:00+01:00",
       {"2024-03-30T02:30:00+01:00", "2024-04-01T02:30:00+02:00"}},
      // Hourly jobs run once at the end of the gap instead of the lost hour.
      {"30 * * * *",
       "2024-03-31T00:00:00+01:00",
       {"2024-03-31T00:30:00+01:00", "2024-03-31T01:30:00+01:00", "2024-03-31T03:00:00+02:00",
        "2024-03-31T03:30:00+02:00", "2024-03-31T04:30:00+02:00"}},
      {"*/15 * * * *",
       "2024-03-31T01:30:00+01:00",
       {"2024-03-31T01:45:00+01:00", "2024-03-31T03:00:00+02:00", "2024-03-31T03:15:00+02:00"}},
      {"0 * * * *",
       "2024-03-31T00:30:00+01:00",
       {"2024-03-31T01:00:00+01:00", "2024-03-31T03:00:00+02:00", "2024-03-31T04:00:00+02:00"}},
      // A repeated wall time runs once, at its first occurrence.
      {"30 2 * * *",
       "2024-10-26T12:00:00+02:00",
       {"2024-10-27T02:30:00+02:00", "2024-10-28T02:30:00+01:00"}},
      {"30 * * * *",
       "2024-10-27T01:00:00+02:00",
       {"2024-10-27T01:30:00+02:00", "2024-10-27T02:30:00+02:00", "2024-10-27T03:30:00+01:00"}},
      {"*/15 * * * *",
       "2024-10-27T02:30:00+02:00",
       {"2024-10-27T02:45:00+02:00", "2024-10-27T03:00:00+01:00", "2024-10-27T03:15:00+01:00"}},
      // Asked during the second occurrence, the repeated times are past.
      {"30 2 * * *", "2024-10-27T02:10:00+01:00", {"2024-10-28T02:30:00+01:00"}},
      {"*/15 * * * *", "2024-10-27T02:20:00+01:00", {"2024-10-27T03:00:00+01:00"}},
      // A fixed interval counts real time.
      {"@every 1h",
       "2024-03-31T01:30:00+01:00",
       {"2024-03-31T03:30:00+02:00", "2024-03-31T04:30:00+02:00"}},
      {"@every 1h",
       "2024-10-27T01:30:00+02:00",
       {"2024-10-27T02:30:00+02:00", "2024-10-27T02:30:00+01:00", "2024-10-27T03:30:00+01:00"}},
  };
  for (const Case& c : cases) {
    // No local zone is needed, because the prefix names one in each case.
    auto [s, err] = Parse(std::string("CRON_TZ=Europe/Berlin ") + c.expr, nullptr);
    ASSERT_FALSE(err) << err.Text();
    base::Time t = At(c.from);
    for (const char* want : c.runs) {
      base::Time next = s.Next(t);
      // The offset is part of the text, which is what tells the two 02:30 runs of 27 October
      // apart. A wrong run ends the test, since the later ones are computed from it.
      ASSERT_EQ(next.Rfc3339(), want) << c.expr << " after " << t.Rfc3339();
      t = next;
    }
  }
  // The same job read in Berlin as the local zone.
  RunCases({{"30 2 * * *", "2024-03-30T03:00:00+01:00", "2024-04-01T02:30:00+02:00"}},
           "Europe/Berlin");
}

TEST(CronSchedule, RefusesInvalidExpressions) {
  // The wanted texts also fix which check speaks first. "-1" is split at the hyphen before any
  // number is read, so it reports a missing number and not a value below the minimum. Everything
  // after "@every" is one duration, which makes "h junk" the unknown unit. Descriptors keep to
  // lower case, unlike month and day names, so "@Daily" is refused.
  struct Case {
    const char* expr;
    const char* why;  // the text after "failed to parse cron expression "...": "
  } cases[] = {
      {"", "expected exactly 5 fields, found 0"},
      {"* * * *", "expected exactly 5 fields, found 4"},
      {"* * * * * *", "expected exactly 5 fields, found 6"},
      {"60 * * * *", "minute \"60\": 60 is above the maximum 59"},
      {"* 24 * * *", "hour \"24\": 24 is above the maximum 23"},
      {"* * 0 * *", "day of month \"0\": 0 is below the minimum 1"},
      {"* * 32 * *", "day of month \"32\": 32 is above the maximum 31"},
      {"* * * 13 *", "month \"13\": 13 is above the maximum 12"},
      {"* * * 0 *", "month \"0\": 0 is below the minimum 1"},
      {"* * * * 8", "day of week \"8\": 8 is above the maximum 7"},
      {"1,99999999999 * * * *", "minute \"99999999999\": 99999999999 is above the maximum 59"},
      {"* * * FOO *", "month \"FOO\": unknown name \"FOO\""},
      {"* * * * MON-FOO", "day of week \"MON-FOO\": unknown name \"FOO\""},
      {"* * * * january", "day of week \"january\": unknown name \"january\""},
      {"a * * * *", "minute \"a\": \"a\" is not a number"},
      {"* MON * * *", "hour \"MON\": \"MON\" is not a number"},
      {"-1 * * * *", "minute \"-1\": missing number"},
      {"5- * * * *", "minute \"5-\": missing number"},
      {"*/0 * * * *", "minute \"*/0\": step must be a positive number"},
      {"*/ * * * *", "minute \"*/\": step must be a positive number"},
      {"*/x * * * *", "minute \"*/x\": step must be a positive number"},
      {"1-2-3 * * * *", "minute \"1-2-3\": too many hyphens"},
      {"*/2/3 * * * *", "minute \"*/2/3\": too many slashes"},
      {"5-1 * * * *", "minute \"5-1\": range start 5 is beyond its end 1"},
      {"1,,2 * * * *", "minute \"\": empty list element"},
      {"? * * * *", "minute \"?\": \"?\" is allowed only in the day fields"},
      {"CRON_TZ=Mars/Olympus 0 0 * * *", "unknown time zone \"Mars/Olympus\""},
      {"TZ=Asia/Tokyo", "missing fields after the time zone \"Asia/Tokyo\""},
      {"CRON_TZ=Asia/Tokyo * * *", "expected exactly 5 fields, found 3"},
      {"@fortnightly", "unknown descriptor \"@fortnightly\""},
      {"@Daily", "unknown descriptor \"@Daily\""},
      {"@daily 5", "unexpected \"5\" after \"@daily\""},
      {"@every", "missing duration after \"@every\""},
      {"@every 5x", "unknown unit \"x\" in duration \"5x\""},
      {"@every 5", "missing unit in duration \"5\""},
      {"@every h", "invalid duration \"h\""},
      {"@every 1h junk", "unknown unit \"h junk\" in duration \"1h junk\""},
      {"@every 100ms", "interval \"100ms\" is shorter than one second"},
      {"@every -1h", "interval \"-1h\" is shorter than one second"},
      {"@every 0", "interval \"0\" is shorter than one second"},
      {"@every 99999999999h", "invalid duration \"99999999999h\""},
  };
  for (const Case& c : cases) {
    auto [s, err] = Parse(c.expr, date::locate_zone("Etc/UTC"));
    // Stops here when an expression is accepted, as there is no error text to compare.
    ASSERT_TRUE(err) << c.expr;
    EXPECT_EQ(err.Text(),
              std::string("failed to parse cron expression \"") + c.expr + "\": " + c.why);
  }
  // The expression is quoted with escapes.
  auto [s, err] = Parse("\"x\" * * *", date::locate_zone("Etc/UTC"));
  // The quotes around x are part of the expression, so they appear in the message with a backslash
  // before them. The field count comes first: with four fields, "x" is not looked at as a minute.
  EXPECT_EQ(
      err.Text(),
      "failed to parse cron expression \"\\\"x\\\" * * *\": expected exactly 5 fields, found 4");
}

// Without a zone in the expression the local zone applies: the one the TZ
// variable names. The local zone is read once per process, so the check runs
// in a fresh process of its own.
int CheckLocalZoneFromEnvironment() {
  // Has to come before the first use of the local zone in this process, as a later change would
  // not be seen.
  setenv("TZ", "Asia/Tokyo", 1);
  auto [s, err] = Parse("0 9 * * *");
  // Midnight UTC is exactly 09:00 in Tokyo, so the next run is a day later, on 11 May. Read in
  // UTC, the same expression would give 09:00 on 10 May, so the two zones cannot be confused.
  std::string got = err ? err.Text() : s.Next(At("2024-05-10T00:00:00Z")).Rfc3339();
  // Goes to stderr, which the death test captures and shows when the child's exit is not the
  // expected one.
  std::fprintf(stderr, "zone %s next %s\n", LocalZone()->name().c_str(), got.c_str());
  return LocalZone()->name() == "Asia/Tokyo" && got == "2024-05-11T09:00:00+09:00" ? 0 : 1;
}

TEST(CronSchedule, LocalZoneFromEnvironment) {
  // This style starts the test binary afresh for the child instead of only forking. A forked child
  // would inherit a local zone that an earlier test had already caused to be read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check's result becomes the child's exit status, the only way its verdict reaches the
  // parent.
  EXPECT_EXIT(std::exit(CheckLocalZoneFromEnvironment()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ffrule::ffprocess::planner
