/*
 * Checks adding, deleting, attaching and listing triggers through the model functions, against
 * real services over a scratch configuration. The functions return an error that tests false on
 * success, so EXPECT_FALSE means the call went through. Effects are read from two places: the
 * trigger registry and the configuration file on disk.
 */
#include "models/active_triggers/active_triggers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ffrule/triggers/triggers.h"
#include "services/services.h"
#include "testutil/service_env.h"

namespace models::active_triggers {
namespace {

namespace triggers = ffrule::triggers;

// A real configuration file in a scratch folder, an empty process table and
// an empty registry, and the services over them.
class ActiveTriggersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<testutil::ServiceEnv>();
    config_path_ = env_->ConfigPath();
  }
  void TearDown() override { env_.reset(); }
  services::Services& S() { return env_->Services(); }

  std::unique_ptr<testutil::ServiceEnv> env_;
  std::string config_path_;
};

TEST_F(ActiveTriggersTest, StaticIdsNeitherRegisterNorSave) {
  // A save would write the file back.
  std::filesystem::remove(config_path_);
  // Ids below 100 are ignored without an error, so the registry and the missing file are what show
  // that nothing happened.
  for (int64_t id : {1, 50, 99, -1}) {
    triggers::CustomTrigger t;
    t.Id = id;
    t.Name = "x";
    EXPECT_FALSE(AddTrigger(S(), t)) << id;
    EXPECT_FALSE(DeleteTrigger(S(), id)) << id;
  }
  EXPECT_FALSE(DeleteTrigger(S(), 0));
  EXPECT_TRUE(env_->Triggers().ListCustomTriggers().empty());
  // Deleting id 1 above left the built-in trigger in place.
  EXPECT_NE(env_->Triggers().GetTrigger(1), nullptr);
  EXPECT_FALSE(std::filesystem::exists(config_path_)) << "nothing was saved";

  triggers::CustomTrigger t;
  t.Name = "fresh";
  EXPECT_FALSE(AddTrigger(S(), t));
  EXPECT_TRUE(std::filesystem::exists(config_path_)) << "the new trigger was saved";
}

TEST_F(ActiveTriggersTest, SaveErrorsAndUnknownStreams) {
  auto err = SetProcessTrigger(S(), 100, 42);
  EXPECT_EQ(err.Text(), "SetProcessTrigger: process with id 42 not found");
  err = UnSetProcessTrigger(S(), 100, 42);
  EXPECT_EQ(err.Text(), "UnSetProcessTrigger: process with id 42 not found");

  env_->BreakConfigSaves();
  triggers::CustomTrigger t;
  t.Name = "n";
  EXPECT_TRUE(AddTrigger(S(), t)) << "the save's failure comes back";
  // A failed save does not undo the registration: the caller gets the error, yet the trigger stays
  // listed.
  EXPECT_EQ(env_->Triggers().ListCustomTriggers().size(), 1u);
  EXPECT_TRUE(DeleteTrigger(S(), env_->Triggers().ListCustomTriggers()[0]->Id));
}

TEST_F(ActiveTriggersTest, ListOrderAndKeys) {
  for (int64_t id : {300, 120, 200}) {
    auto t = std::make_shared<triggers::CustomTrigger>();
    t->Id = id;
    t->Name = "c" + std::to_string(id);
    // Added straight to the registry, which keeps the chosen ids and bypasses AddTrigger.
    env_->Triggers().AddCustomTrigger(t);
  }
  auto list = GetTriggersList(S());
  ASSERT_EQ(list.size(), 4u);
  // Custom triggers come before the static one, although its id 1 is the lowest; their order among
  // themselves is not checked.
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(list[i].Static) << i;
  EXPECT_TRUE(list[3].Static);
  EXPECT_EQ(list[3].Id, 1);
  EXPECT_EQ(base::ToJson(list[3]), R"({"id":1,"name":"Bitrate","static":true})");
}

}  // namespace
}  // namespace models::active_triggers
