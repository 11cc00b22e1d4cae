/*
 * Plans process actions from cron expressions and checks which one comes next, how the time left
 * is shown, and that due jobs call their callbacks. The fixture joins a scheduler, a planner on
 * top of it and a clock that the test moves by hand, so hours pass without waiting. Callbacks
 * count their calls by action code. They run on the scheduler's loop, so the tests wait for the
 * counts to arrive before they read them. Two tests need no fixture: one for the display of a next
 * run and one for the JSON form of a plan.
 */
#include "ffrule/ffprocess/planner/planner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "ffrule/ffprocess/planner/scheduler.h"
#include "ffrule/testutil/engine_env.h"
#include "testutil/driven_clock.h"
#include "testutil/time_at.h"

namespace ffrule::ffprocess::planner {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

using testutil::At;

// The list is made present even when `list` is empty, because an absent list and an empty one are
// different plans: in JSON the first is null and the second is [].
std::shared_ptr<const ProcessActions> Plan(std::vector<std::pair<int, std::string>> list) {
  ProcessActions pa;
  pa.Action.emplace();
  for (auto& [code, expr] : list) pa.Action->push_back(planner::Action{code, expr});
  return std::make_shared<const ProcessActions>(std::move(pa));
}

class PlannerTest : public ::testing::Test {
 protected:
  // Each action gets its callback before any plan is made, since a planned code is looked up among
  // the known actions. The code also serves as the index into calls_, so it must stay within 0 to
  // 2.
  void SetUp() override {
    scheduler_ = CronScheduler::New(testutil::TestRuntime().Loop(0), clock_);
    scheduler_->Start();
    cron_ = FFcron::NewCron(scheduler_);
    for (int code : {ActionStart, ActionStop, ActionRestart}) {
      cron_->AddCallback(code, [this, code] { calls_[code]++; });
    }
  }
  // The callbacks hold `this`, so the planner is let go while the fixture still exists.
  void TearDown() override { cron_.reset(); }

  // The wall time, 12:00 at the start, moves only as the test drives it.
  base::Time Now() const { return base::Time::Now(*clock_); }
  // Shared with the scheduler, so moving it here also brings the scheduler's jobs due.
  std::shared_ptr<testutil::DrivenClock> clock_ =
      std::make_shared<testutil::DrivenClock>(At("2026-03-10T12:00:00Z").Utc());
  std::shared_ptr<CronScheduler> scheduler_;
  std::shared_ptr<FFcron> cron_;
  // Atomic because the callbacks add to them on the loop while the test reads them.
  std::atomic<int> calls_[3] = {0, 0, 0};
};

TEST(NextCronTest, DisplayShowsTheTimeLeftAndTheAction) {
  base::Time now = At("2026-03-10T12:00:00Z");
  struct Case {
    const char* time;  // "" for the zero time
    int action;
    const char* want;  // nullptr for none
  } cases[] = {
      {"", 0, nullptr},
      {"2026-03-10T11:59:00Z", 1, "0:00:00"},  // already past
      {"2026-03-10T20:00:00Z", 1, "8:00:00"},
      {"2026-03-11T13:01:01Z", 2, "25:01:01"},
      {"2026-03-11T18:00:00Z", 0, "30:00:00"},
      {"2026-03-10T12:00:00.999Z", 0, "0:00:00"},
  };
  // Hours are not folded into days, so a run 30 hours ahead shows "30:00:00". Parts of a second
  // are cut off, not rounded: 0.999 s shows "0:00:00". A time already past shows zero and not a
  // negative value, while the zero time shows nothing at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    NextCron n{*c.time ? At(c.time) : base::Time{}, c.action};
    auto d = n.Display(now);
    if (!c.want) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Time, c.want);
    EXPECT_EQ(d->Action, c.action);
    EXPECT_EQ(base::ToJson(*d), std::string(R"({"time":")") + c.want + R"(","action":)" +
                                    std::to_string(c.action) + "}");
  }
}

TEST(ProcessActionsTest, JsonKeepsAnAbsentListNull) {
  for (
      const char* in :
      {R"({"process_actions":[{"action":0,"cron_time":"0 8 * * *"},{"action":1,"cron_time":"@hourly"}]})",
       R"({"process_actions":null})", R"({"process_actions":[]})"}) {
    SCOPED_TRACE(in);
    ProcessActions pa;
    ASSERT_FALSE(ProcessActions::FromJson(base::ParseJson(in).value, pa));
    // Writing the parsed plan must give back the very same text, which keeps null and [] apart.
    EXPECT_EQ(base::ToJson(pa), in);
  }
  ProcessActions pa;
  // The action has to be a number, so a name in its place is an error.
  EXPECT_TRUE(ProcessActions::FromJson(
      base::ParseJson(R"({"process_actions":[{"action":"start"}]})").value, pa));
}

TEST_F(PlannerTest, NextActionOfThePlan) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> plan;
    const char* want_err;
    size_t want_jobs;
    const char* want_time;
    int want_action;
  } cases[] = {
      {"start at 8, stop at 20",
       {{0, "CRON_TZ=UTC 0 8 * * *"}, {1, "CRON_TZ=UTC 0 20 * * *"}},
       "",
       2,
       "8:00:00",
       1},
      {"a tie goes to the earlier action",
       {{2, "CRON_TZ=UTC 0 13 * * *"}, {1, "CRON_TZ=UTC 0 13 * * *"}},
       "",
       2,
       "1:00:00",
       2},
      {"unknown code keeps the first job",
       {{1, "CRON_TZ=UTC 30 12 * * *"}, {3, "CRON_TZ=UTC 0 13 * * *"}},
       "action not found",
       1,
       "0:30:00",
       1},
      {"bad expression",
       {{0, "CRON_TZ=UTC 0 9 * * *"}, {1, "61 * * * *"}},
       "failed to parse cron expression",
       1,
       "21:00:00",
       0},
      {"a zone of its own", {{0, "CRON_TZ=Asia/Tokyo 0 9 * * *"}}, "", 1, "12:00:00", 0},
      {"a job that never runs hides nothing",
       {{0, "0 0 30 2 *"}, {1, "CRON_TZ=UTC 0 14 * * *"}},
       "",
       2,
       "2:00:00",
       1},
      {"empty plan", {}, "", 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one planner, so the jobs of the case before must go first.
    cron_->StopAllJobs();
    auto err = cron_->PrepareProcessAction(Plan(c.plan));
    // Only the beginning is compared, because a parse error goes on with the expression and its
    // reason.
    EXPECT_EQ(err.Text().substr(0, std::string(c.want_err).size()), c.want_err);
    // Actions are added in order until one fails, and those before it stay. A plan with a bad
    // second action therefore leaves one job.
    EXPECT_EQ(cron_->JobCount(), c.want_jobs);
    auto [next, nerr] = cron_->GetUntilNextCron();
    EXPECT_FALSE(nerr);
    auto d = next.Display(Now());
    if (!c.want_time) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d);
    // The clock stands at 12:00 UTC. In the first case 08:00 is 20 hours away and 20:00 only 8, so
    // the stop is next. 09:00 in Tokyo is midnight UTC, hence 12 hours. The job for 30 February
    // has the zero time as its next run, which must not win as the earliest.
    EXPECT_EQ(d->Time, c.want_time);
    EXPECT_EQ(d->Action, c.want_action);
  }
}

TEST_F(PlannerTest, CheckCronJobsPlansOnlyWhenThereAreNone) {
  auto plan = Plan({{0, "CRON_TZ=UTC 0 8 * * *"}});
  // No plan at all is not an error and adds nothing.
  EXPECT_FALSE(cron_->CheckCronJobs(nullptr));
  EXPECT_EQ(cron_->JobCount(), 0u);
  EXPECT_FALSE(cron_->CheckCronJobs(plan));
  EXPECT_EQ(cron_->JobCount(), 1u);
  // A plan that failed half way keeps its first job and is not tried again.
  cron_->StopAllJobs();
  auto bad = Plan({{0, "CRON_TZ=UTC 0 8 * * *"}, {7, "@hourly"}});
  EXPECT_EQ(cron_->CheckCronJobs(bad).Text(), "action not found");
  // The job left by the failed try counts as a plan, so this call returns without an error and
  // without a second attempt.
  EXPECT_FALSE(cron_->CheckCronJobs(bad));
  EXPECT_EQ(cron_->JobCount(), 1u);
  // An empty plan leaves the jobs as they are.
  EXPECT_FALSE(cron_->PrepareProcessAction(Plan({})));
  EXPECT_EQ(cron_->JobCount(), 1u);
  auto [f, ferr] = cron_->getFuncByAction(9);
  EXPECT_EQ(ferr.Text(), "action not found");
}

TEST_F(PlannerTest, DueJobsRunTheirCallbacksAndRemovedJobsDoNot) {
  ASSERT_FALSE(cron_->PrepareProcessAction(Plan({{0, "CRON_TZ=UTC 0 13 * * *"},
                                                 {1, "CRON_TZ=UTC 0 13 * * *"},
                                                 {2, "CRON_TZ=UTC 0 14 * * *"}})));
  // The scheduler's own timer brings the jobs due at 13:00 at 13:00, not
  // before: once the clock stands just short of it and the tasks the timer
  // posted have run on the loop, none has run.
  auto& loop = testutil::TestRuntime().Loop(0);
  // One nanosecond short of 13:00, the closest the clock can come without making the jobs due.
  clock_->Advance(1h - 1ns);
  ffrule::runtime::Runtime::PostAndWait(loop, [] {});
  EXPECT_EQ(calls_[0] + calls_[1] + calls_[2], 0);
  EXPECT_EQ(Now(), At("2026-03-10T12:59:59.999999999Z"));
  clock_->Advance(1ns);
  // Both jobs due at 13:00 run; the one at 14:00 does not yet.
  EXPECT_TRUE(Eventually([&] { return calls_[0] == 1 && calls_[1] == 1; }, 10s));
  EXPECT_EQ(calls_[2], 0);
  auto [next, err] = cron_->GetUntilNextCron();
  // The two jobs that ran are now due tomorrow at 13:00, so the one at 14:00 is next, an hour
  // away.
  EXPECT_EQ(next.Display(Now())->Time, "1:00:00");
  EXPECT_EQ(next.Action, 2);

  // A job removed from another scheduler's view answers with an error.
  int64_t other = scheduler_->AddJob("@hourly", [] {}).value;
  // Remove is true for a job that was there. From then on its id is unknown to NextRun.
  EXPECT_TRUE(scheduler_->Remove(other));
  EXPECT_EQ(scheduler_->NextRun(other).err.Text(), "job not found");

  cron_->StopAllJobs();
  EXPECT_EQ(cron_->JobCount(), 0u);
  EXPECT_FALSE(cron_->GetUntilNextCron().value.Display(Now()));
  // A later job runs even though the removed ones would have been due.
  int64_t probe = scheduler_->AddJob("CRON_TZ=UTC 0 15 * * *", [this] { calls_[2] += 10; }).value;
  // Moves from 13:00 to 15:00, past the 14:00 of the removed restart job.
  clock_->Advance(2h);
  // The probe adds 10 where the restart callback adds 1, so a removed job that still ran would
  // make this 11.
  EXPECT_TRUE(Eventually([&] { return calls_[2] == 10; }, 10s));
  EXPECT_EQ(calls_[0], 1);
  EXPECT_EQ(calls_[1], 1);
  // Its callback holds `this`, so it must not outlive the fixture.
  scheduler_->Remove(probe);
}

}  // namespace
}  // namespace ffrule::ffprocess::planner
