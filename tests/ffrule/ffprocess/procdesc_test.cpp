/*
 * Checks how a process description is read from and written to JSON, turned into a start command,
 * and rendered as text for another server. The JSON tests decode through one helper and compare
 * the encoded text whole, so key order and null values are part of what they fix. The command
 * tests put a profile into a store first, because a description refers to its profile by id only.
 * The last tests cover duration formatting and a time-window counter, using fixed values or
 * passed-in times instead of waiting.
 */
#include "ffrule/ffprocess/procdesc.h"

#include <gtest/gtest.h>

#include "ffrule/ffprocess/limitcounter.h"
#include "ffrule/ffprocess/timings.h"
#include "ffrule/ffprofile/ffprofile.h"

namespace ffrule::ffprocess {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed parse the test is marked failed but goes on with whatever `d` holds.
ProcDesc Decode(const std::string& json) {
  auto [v, err] = base::ParseJson(json);
  EXPECT_FALSE(err) << err.Text();
  ProcDesc d;
  auto e = ProcDesc::FromJson(v, d);
  EXPECT_FALSE(e) << e.Text();
  return d;
}

TEST(ProcDescTest, JsonRoundTripLeavesOutDirectFieldsWhenEmpty) {
  const std::string in =
      R"({"id":4,"name":"cam","group":"g","profile":2,"variables_value":{"variables_values":[{"desc":"i","val":"in.ts"}]},)"
      R"("is_active":true,"restart_time":-1,"restart_limit":3,"server_id":0,"actions":null,)"
      R"("triggers":{"custom_triggers_id":[101],"static_triggers_id":null},"monitoring":null})";
  auto d = Decode(in);
  EXPECT_EQ(base::ToJson(d), in);
  // Both direct fields were absent from the text above while unset; setting them makes them
  // appear.
  d.IsDirectProfile = true;
  d.DirectCommand = "ffmpeg -i x";
  // The closing brace in the searched text pins the two fields as the last ones of the object.
  EXPECT_NE(base::ToJson(d).find(R"("is_direct_profile":true,"direct_command":"ffmpeg -i x"})"),
            std::string::npos);

  auto empty = Decode(R"({"Name":"x"})");  // keys also match without regard to case
  EXPECT_EQ(empty.Name, "x");
  // Keys missing from the input come back as zero, false, empty or null, except `variables_value`,
  // which stays an object with a null list inside.
  EXPECT_EQ(
      base::ToJson(empty),
      R"({"id":0,"name":"x","group":"","profile":0,"variables_value":{"variables_values":null},"is_active":false,)"
      R"("restart_time":0,"restart_limit":0,"server_id":0,"actions":null,"triggers":null,"monitoring":null})");

  // A string where a number belongs must fail the decoding, not turn into 0.
  ProcDesc bad;
  auto [v, perr] = base::ParseJson(R"({"restart_time":"soon"})");
  EXPECT_TRUE(ProcDesc::FromJson(v, bad));
}

TEST(ProcDescTest, PlanAndMonitoringKeepTheirStoredForm) {
  // Each entry continues the object opened in the loop right after `"actions":`, so its last brace
  // closes that outer object. The second has no `progress` key, which must stay absent and not
  // return as null.
  const char* cases[] = {
      R"({"process_actions":[{"action":0,"cron_time":"0 8 * * *"},{"action":1,"cron_time":"CRON_TZ=UTC 0 20 * * *"}]},)"
      R"("triggers":null,"monitoring":{"progress":{"enable_total_size_check":true,"enable_speed_check":false},)"
      R"("enable_short_term_check":false,"enable_long_term_check":true,"enable_activeness_check":true}})",
      R"({"process_actions":null},"triggers":null,"monitoring":{"enable_short_term_check":true,)"
      R"("enable_long_term_check":false,"enable_activeness_check":false}})",
  };
  for (const char* tail : cases) {
    SCOPED_TRACE(tail);
    std::string in =
        R"({"id":1,"name":"n","group":"","profile":0,"variables_value":{"variables_values":null},)"
        R"("is_active":false,"restart_time":0,"restart_limit":0,"server_id":0,"actions":)" +
        std::string(tail);
    EXPECT_EQ(base::ToJson(Decode(in)), in);
  }
  auto d = Decode(
      R"({"monitoring":{"progress":{"enable_speed_check":true}},"actions":{"process_actions":[{"action":2}]}})");
  // ASSERT, since the lines below dereference these values.
  ASSERT_TRUE(d.Monitoring && d.Monitoring->Progress);
  EXPECT_TRUE(d.Monitoring->Progress->EnableSpeedCheck);
  ASSERT_TRUE(d.Actions && d.Actions->Action);
  EXPECT_EQ(d.Actions->Action->at(0).Action, 2);
  ProcDesc bad;
  EXPECT_TRUE(ProcDesc::FromJson(
      base::ParseJson(R"({"monitoring":{"enable_long_term_check":"yes"}})").value, bad));
  // An array where an object belongs is refused as well.
  EXPECT_TRUE(ProcDesc::FromJson(base::ParseJson(R"({"actions":[]})").value, bad));
}

TEST(ProcDescTest, StartCommandAndProgressArguments) {
  ffprofile::ProfileStore profiles;
  auto prof = std::make_shared<ffprofile::Profile>();
  prof->Command = "ffmpeg -i ${i} -f null -";
  int64_t id = profiles.AddProfile(prof);
  // The presence of the `progress` object decides, not its flags: the third case has both false
  // and still expects the extra arguments.
  struct Case {
    const char* monitoring;
    bool progress;
  } cases[] = {
      {"null", false},
      {R"({"enable_short_term_check":true})", false},
      {R"({"progress":{"enable_total_size_check":false,"enable_speed_check":false}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.monitoring);
    // Doubled braces are fmt's escape for literal ones; the two single pairs take the profile id
    // and the monitoring text.
    auto d = Decode(fmt::format(
        R"({{"profile":{},"variables_value":{{"variables_values":[{{"desc":"i","val":"in.ts"}}]}},)"
        R"("monitoring":{}}})",
        id, c.monitoring));
    auto [cmd, err] = d.makeStartComand(profiles);
    ASSERT_FALSE(err) << err.Text();
    std::vector<std::string> want = {"ffmpeg", "-i", "in.ts", "-f", "null", "-"};
    // The progress arguments go after everything from the profile, whose `${i}` has become
    // `in.ts`.
    if (c.progress) want.insert(want.end(), {"-progress", "pipe:1", "-stats_period", "1"});
    EXPECT_EQ(cmd.Args, want);
    EXPECT_FALSE(cmd.LookErr);  // Debian's ffmpeg is on PATH
  }
  ProcDesc none;
  // Must be an id the store has not handed out; only one profile was added.
  none.Profile = 99;
  EXPECT_EQ(none.makeStartComand(profiles).err.Text(), "try to start process whithout profile");
}

// With the program found, its name is dropped and the text starts with a blank; with a lookup
// error the name stays in front.
TEST(ProcDescTest, StringWOPath) {
  Command found{"ffmpeg", {"ffmpeg", "-i", "in.ts"}, {}};
  EXPECT_EQ(StringWOPath(found), " -i in.ts");
  Command missing{"ffmpeg", {"ffmpeg", "-i", "in.ts"}, base::Error::New("not found")};
  EXPECT_EQ(StringWOPath(missing), "ffmpeg -i in.ts");
}

// The text sent to a child, split there by the profile's splitter, gives
// the same arguments back; plain texts are the bare joins.
TEST(ProcDescTest, RemoteTextKeepsArgumentsWithWhiteSpaceWhole) {
  // Arguments with white space travel in double quotes, and a double quote inside a word without
  // white space travels bare. An argument with both, such as `say="h i"`, must be refused, so its
  // `text` is left unused.
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool carried;
  } cases[] = {
      {{"ffmpeg", "-i", "in.ts", "-f", "null", "-"}, " -i in.ts -f null -", true},
      {{"ffmpeg", "-i", "in.ts", "-metadata", "title=a b", "-"},
       R"( -i in.ts -metadata "title=a b" -)",
       true},
      {{"ffmpeg", "-vf", "drawtext=text='x\ty'", "-"}, " -vf \"drawtext=text='x\ty'\" -", true},
      // A quote inside a word (the splitter trims those at its ends).
      {{"ffmpeg", "-metadata", "say=\"hi", "-"}, R"( -metadata say="hi -)", true},
      {{"ffmpeg", "-metadata", "say=\"h i\"", "-"}, "", false},
  };
  for (const auto& c : cases) {
    Command cmd{"ffmpeg", c.args, {}};
    auto err = CheckRemoteArgs(cmd);
    EXPECT_EQ(!err, c.carried) << c.args.back() << err.Text();
    if (!c.carried) {
      EXPECT_NE(err.Text().find("cannot be sent to a child server"), std::string::npos);
      continue;
    }
    EXPECT_EQ(StringWOPath(cmd), c.text);
    // The child's side: a profile holding the text, started with its
    // application.
    ffprofile::ProfileStore profiles;
    // The leading blank of `text` separates it from the program name put in front here.
    auto prof = std::make_shared<ffprofile::Profile>();
    prof->Command = "ffmpeg" + c.text;
    ProcDesc d;
    d.Profile = profiles.AddProfile(prof);
    auto [back, berr] = d.makeStartComand(profiles);
    ASSERT_FALSE(berr) << berr.Text();
    EXPECT_EQ(back.Args, c.args) << c.text;
  }
}

TEST(ProcDescTest, MakeCMDProcessDescAndNillState) {
  auto d = MakeCMDProcessDesc("zond", 5);
  EXPECT_EQ(
      base::ToJson(d),
      R"({"id":0,"name":"zond","group":"","profile":5,"variables_value":{"variables_values":null},"is_active":true,)"
      R"("restart_time":0,"restart_limit":0,"server_id":0,"actions":null,"triggers":null,"monitoring":null})");
  EXPECT_EQ(base::ToJson(NillState()), R"({"pid":0,"gpu":0,"cpu":0,"rss":0,"vms":0,"uptime":"-"})");
}

// Hours are neither padded nor wrapped into days: 90061 s is 25 h, 1 min and 1 s, giving 25:01:01.
// Fractions are cut, not rounded, so 1999 ms shows as one second.
TEST(ProcDescTest, FormatDuration) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {59s, "0:00:59"},     {3600s, "1:00:00"},  {3725s, "1:02:05"},
      {90061s, "25:01:01"}, {100h, "100:00:00"}, {1999ms, "0:00:01"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

TEST(LimitCounterTest, WindowKeepsAnEntryExactlyAtTheCutoff) {
  LimitCounter lc(75min);
  auto now = base::SysClock::now();
  lc.AddRestart(now - 75min);
  lc.AddRestart(now - 10min);
  EXPECT_TRUE(lc.IsLimitEnded(2, now));         // the entry at exactly 75 minutes still counts
  EXPECT_FALSE(lc.IsLimitEnded(2, now + 1ns));  // once older it does not
  // The entry that fell out of the window is gone from the size too, leaving the one from 10
  // minutes ago.
  EXPECT_EQ(lc.Size(), 1u);
  // A limit of 0 never counts as reached here, although one entry is still held.
  EXPECT_FALSE(lc.IsLimitEnded(0, now));
  lc.Clear();
  EXPECT_EQ(lc.Size(), 0u);
}

}  // namespace
}  // namespace ffrule::ffprocess
