// Cron plans of real ffmpeg streams in the process table: planned starts and
// stops, next_cron in the list, and the jobs following API stops and starts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ffrule/ffprocess/planner/planner.h"
#include "ffrule/storage/storage.h"
#include "ffrule/testutil/engine_env.h"

namespace ffrule::storage {
namespace {

using namespace std::chrono_literals;
using ffprocess::ProcDesc;
using ffprocess::planner::ProcessActions;
using testutil::Eventually;
using testutil::Recorder;

class StorageCronTest : public testutil::EngineTest {
 protected:
  // An active ffmpeg stream with a plan of one action every 2 seconds.
  std::shared_ptr<ProcDesc> Desc(int action) {
    auto d = std::make_shared<ProcDesc>();
    d->Name = "planned";
    d->Profile = Profile(
        "ffmpeg",
        "ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc=size=160x120:rate=10 -f null -");
    d->IsActive = true;
    d->RestartTime = -1;  // no restart after an exit: only the plan starts it
    ProcessActions pa;
    pa.Action.emplace();
    pa.Action->push_back({action, "@every 2s"});
    d->Actions = std::make_shared<const ProcessActions>(pa);
    return d;
  }
  std::optional<int> Pid(int64_t id) const { return table_->GetFFproc(id)->GetPID(); }
};

TEST_F(StorageCronTest, PlannedStartsComeBackAfterAnApiStopAndStart) {
  auto [id, err] = table_->AddProcess(Desc(0));
  ASSERT_FALSE(err) << err.Text();
  auto proc = table_->GetFFproc(id);
  ASSERT_TRUE(Eventually([&] { return Pid(id).has_value(); }, 20s));
  auto entry = table_->GetStateById(id);
  ASSERT_TRUE(entry && entry->NextCron);
  EXPECT_EQ(entry->NextCron->Action, 0);
  EXPECT_LE(entry->NextCron->Time, "0:00:02");
  EXPECT_NE(base::ToJson(*entry).find(R"("next_cron":{"time":"0:00:0)"), std::string::npos);
  std::string straight;
  {
    base::JsonWriter w(straight);
    table_->WriteDisplayProcessList(w);
  }
  EXPECT_NE(straight.find(R"("next_cron":{"time":"0:00:0)"), std::string::npos) << straight;
  EXPECT_NE(straight.find(fmt::format(R"("state":{{"pid":{},)", *Pid(id))), std::string::npos)
      << straight;

  // A stop outside the API keeps the plan: its next start runs ffmpeg again.
  int first = *Pid(id);
  proc->StopProc();
  ASSERT_TRUE(Eventually([&] { return !Pid(id); }, 20s));
  EXPECT_TRUE(proc->IsActive());
  ASSERT_TRUE(Eventually([&] { return Pid(id).has_value(); }, 15s));
  EXPECT_NE(*Pid(id), first);

  // An API stop removes the jobs and the next run from the list.
  table_->StopProcess(id);
  ASSERT_TRUE(Eventually([&] { return !Pid(id) && proc->Jobs()->JobCount() == 0; }, 20s));
  EXPECT_FALSE(proc->IsActive());
  EXPECT_FALSE(table_->GetStateById(id)->NextCron);
  EXPECT_NE(base::ToJson(*table_->GetStateById(id)).find(R"("next_cron":null)"), std::string::npos);

  // An API start brings them back.
  table_->StartProcess(id);
  ASSERT_TRUE(
      Eventually([&] { return Pid(id).has_value() && proc->Jobs()->JobCount() == 1; }, 20s));
  ASSERT_TRUE(table_->GetStateById(id)->NextCron);
  EXPECT_EQ(table_->GetStateById(id)->NextCron->Action, 0);
}

TEST_F(StorageCronTest, APlannedStopLeavesTheStreamActive) {
  auto [id, err] = table_->AddProcess(Desc(1));
  ASSERT_FALSE(err) << err.Text();
  auto proc = table_->GetFFproc(id);
  Recorder rec;
  proc->SubscribeMessages(rec.Handler());
  ASSERT_TRUE(Eventually([&] { return Pid(id).has_value(); }, 20s));
  EXPECT_EQ(table_->GetStateById(id)->NextCron->Action, 1);
  ASSERT_TRUE(Eventually([&] { return rec.Has(ffmsg::EventEnded, "Process stopped"); }, 15s));
  EXPECT_FALSE(Pid(id));
  EXPECT_TRUE(proc->IsActive());
  EXPECT_TRUE(table_->GetStateById(id)->IsActive);
  EXPECT_EQ(proc->Jobs()->JobCount(), 1u);
}

TEST_F(StorageCronTest, InactiveStreamsGetNoJobsUntilStarted) {
  auto d = Desc(1);
  d->IsActive = false;
  auto [id, err] = table_->AddProcess(d);
  ASSERT_FALSE(err);
  EXPECT_EQ(table_->GetFFproc(id)->Jobs()->JobCount(), 0u);
  EXPECT_FALSE(table_->GetStateById(id)->NextCron);
}

}  // namespace
}  // namespace ffrule::storage
