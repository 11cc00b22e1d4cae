// Triggers attached to streams of the process table: attach, detach, delete,
// and a stream restarted when its output time stops advancing.
#include <gtest/gtest.h>

#include "ffrule/storage/storage.h"
#include "ffrule/testutil/engine_env.h"
#include "ffrule/triggers/triggers.h"

namespace ffrule::storage {
namespace {

using namespace std::chrono_literals;
using testutil::Recorder;

class StorageTriggersTest : public testutil::EngineTest {
 protected:
  static std::shared_ptr<ffprocess::ProcDesc> Inactive(const std::string& name) {
    auto d = std::make_shared<ffprocess::ProcDesc>();
    d->Name = name;
    return d;
  }
};

TEST_F(StorageTriggersTest, AttachDetachAndDelete) {
  auto t = std::make_shared<triggers::CustomTrigger>();
  t->Text = "x";
  triggers_->AddCustomTrigger(t);
  int64_t a = table_->AddProcess(Inactive("a")).value;
  int64_t b = table_->AddProcess(Inactive("b")).value;
  EXPECT_EQ(table_->SetProcessTrigger(101, 42).Text(), "process with id 42 not found");
  EXPECT_EQ(table_->UnSetProcessTrigger(101, 42).Text(), "process with id 42 not found");
  ASSERT_FALSE(table_->SetProcessTrigger(101, a));
  ASSERT_FALSE(table_->SetProcessTrigger(101, a));  // once only
  ASSERT_FALSE(table_->SetProcessTrigger(1, a));
  EXPECT_EQ(base::ToJson(*table_->GetProcess(a)->Triggers), R"({"custom_triggers_id":[101],"static_triggers_id":[1]})");
  auto list = table_->GetProcessTriggersList(101);
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)[0].Seted);
  EXPECT_FALSE((*list)[1].Seted);
  EXPECT_NE(base::ToJson(*table_->GetStateById(a)).find(R"("stream_triggers":{"custom_triggers_id":[101],"static_triggers_id":[1]})"),
            std::string::npos);
  ASSERT_FALSE(table_->UnSetProcessTrigger(1, a));
  EXPECT_EQ(base::ToJson(*table_->GetProcess(a)->Triggers), R"({"custom_triggers_id":[101],"static_triggers_id":[]})");

  // A deleted trigger leaves every stream with a live set; the others are left alone.
  triggers_->DeleteCustomTrigger(101);
  table_->OnDeleteTrigger(101);
  EXPECT_EQ(base::ToJson(*table_->GetProcess(a)->Triggers), R"({"custom_triggers_id":[],"static_triggers_id":[]})");
  EXPECT_TRUE(table_->GetFFproc(a)->Triggers()->Custom()->empty());
  EXPECT_FALSE(table_->GetProcess(b)->Triggers);
  EXPECT_FALSE(table_->GetFFproc(b)->Triggers());
}

TEST_F(StorageTriggersTest, BitrateRestartsAStreamWhoseTimeStands) {
  auto d = ShDesc("echo frame=1 time=00:00:05.00; echo waiting; echo frame=2 time=00:00:05.00; sleep 30");
  d->IsActive = false;
  int64_t id = table_->AddProcess(d).value;
  ASSERT_FALSE(table_->SetProcessTrigger(1, id));
  Recorder rec;
  table_->GetFFproc(id)->SubscribeMessages(rec.Handler());
  table_->StartProcess(id);
  // The third line fires the trigger: a stop and a start.
  ASSERT_TRUE(rec.WaitCount(ffmsg::EventStarted, 2));
  EXPECT_TRUE(rec.Has(ffmsg::EventEnded, "Process stopped"));
}

}  // namespace
}  // namespace ffrule::storage
