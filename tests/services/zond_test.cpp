// The child side of the parent-child protocol over the real services: the
// streams a parent's commands make run here as /bin/sh children.
#include <gtest/gtest.h>

#include <thread>

#include "ffrule/testutil/engine_env.h"
#include "morvo_claster/auto_create/auto_create.h"
#include "services/services.h"
#include "testutil/service_env.h"

namespace services {
namespace {

using namespace std::chrono_literals;
using morvo_claster::auto_create::CmdHash;
using testutil::Eventually;

// Each test builds its own environment in SetUp. Checks such as one stream in all, or no streams
// left, count on the table holding nothing but what the test itself put there.
class ZondTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<testutil::ServiceEnv>(
        testutil::ServiceEnvOptions{R"({"api_key":"k","token_signing_key":"s"})"});
    // The commands parents send here run under /bin/sh.
    env_->Profiles().SetMainApplication("/bin/sh");
  }
  void TearDown() override {
    // The environment goes first, so whatever it logs while shutting down still reaches the
    // captured handler. The handler is global, so it has to be removed afterwards or it would
    // carry over into the next test.
    env_.reset();
    base::log::SetHandler(nullptr);
  }
  Services& S() { return env_->Services(); }

  // The profiles whose name is `name`.
  std::vector<ffrule::ffprofile::ProfileListElement> ProfilesNamed(const std::string& name) {
    // Collects every match instead of stopping at the first, because the tests use the size of the
    // result to prove that no duplicate was made. List elements may be null or lack a profile, and
    // those are skipped.
    std::vector<ffrule::ffprofile::ProfileListElement> out;
    for (const auto& el : env_->Profiles().GetProfileList()) {
      if (el && el->Profile && el->Profile->Name == name) out.push_back(*el);
    }
    return out;
  }
  // A stream missing from the table, one without a state and one with PID 0 all count as not
  // running. Children start and exit in their own time, so callers poll this through Eventually.
  bool Running(int64_t id) {
    auto d = env_->Table().GetStateById(id);
    return d && d->State && d->State->PID > 0;
  }
  size_t Streams() { return env_->Table().GetProcessDesc().size(); }

  std::unique_ptr<testutil::ServiceEnv> env_;
  // Installed while the fixture is constructed, which is before SetUp runs, so records logged
  // while the environment is built are captured as well.
  std::shared_ptr<testutil::LogCapture> log_ = testutil::LogCapture::Install();
};

// Only the arguments are given; the application comes from the profile. With exec the shell turns
// into sleep itself, so the PID being watched is the long-running process and not a shell waiting
// for it.
const std::string kSleep = " -c \"exec sleep 600\"";

// Follows one command text through start, repeated start, stop and restart. The stream id returned
// by the first call has to stay the same throughout.
TEST_F(ZondTest, FirstStartMakesProfileAndStreamThatLaterStartsFindAgain) {
  auto [id, err] = S().AddProcessZond(kSleep, "");
  ASSERT_FALSE(err) << err.Text();
  std::string hash = CmdHash(kSleep);
  auto profiles = ProfilesNamed("AUTO_CREATE_PROFILE: " + hash);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].Profile->Command, kSleep);
  // An empty path gives application 0, which runs the main application that SetUp pointed at
  // /bin/sh.
  EXPECT_EQ(profiles[0].Profile->Application, std::optional<int64_t>(0));
  auto desc = env_->Table().GetProcess(id);
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->Name, "AUTO_CREATE_STREAM: " + hash);
  EXPECT_EQ(desc->Profile, profiles[0].Id);
  EXPECT_TRUE(desc->IsActive);
  EXPECT_EQ(desc->RestartTime, 0);
  EXPECT_EQ(desc->ServerId, 0);
  EXPECT_TRUE(Eventually([&] { return Running(id); }));
  // Both names must also be in the saved configuration, not just in the tables in memory.
  std::string saved = env_->SavedConfig();
  EXPECT_NE(saved.find("AUTO_CREATE_PROFILE: " + hash), std::string::npos);
  EXPECT_NE(saved.find("AUTO_CREATE_STREAM: " + hash), std::string::npos);

  // The same text again: nothing new.
  EXPECT_EQ(S().AddProcessZond(kSleep, "").value, id);
  EXPECT_EQ(ProfilesNamed("AUTO_CREATE_PROFILE: " + hash).size(), 1u);
  EXPECT_EQ(Streams(), 1u);

  // Stopped, then started again by the next start of its text.
  ASSERT_FALSE(S().StopProcessZond(kSleep));
  // The active flag is already off when the stop call returns, so it is checked directly. The
  // process may take longer to exit, so the next line waits for it.
  EXPECT_FALSE(env_->Table().GetProcess(id)->IsActive);
  EXPECT_TRUE(Eventually([&] { return !Running(id); }));
  EXPECT_EQ(S().AddProcessZond(kSleep, "").value, id);
  EXPECT_TRUE(env_->Table().GetProcess(id)->IsActive);
  EXPECT_TRUE(Eventually([&] { return Running(id); }));

  EXPECT_EQ(S().StopProcessZond(" -c \"never sent\"").Text(),
            "failed to get profile by cmd: profile not found");
  EXPECT_EQ(log_->Find("process stop").size(), 2u);
}

TEST_F(ZondTest, OperatorProfilesAndApplicationPaths) {
  // A text equal to an operator's profile command uses that profile.
  auto op = std::make_shared<ffrule::ffprofile::Profile>();
  op->Name = "operator";
  op->Command = kSleep;
  // Application is left unset on this profile, which lets the check for nullopt below show that a
  // start naming a path does not write that path into an operator's profile.
  int64_t op_id = env_->Profiles().AddProfile(op);
  auto mine = std::make_shared<ProcDesc>();
  mine->Name = "operator stream";
  mine->Profile = op_id;
  mine->IsActive = true;
  mine->RestartTime = -1;
  auto [mine_id, merr] = S().AddProcess(mine);
  ASSERT_FALSE(merr);

  auto [id, err] = S().AddProcessZond(kSleep, "/opt/other/ffmpeg");
  ASSERT_FALSE(err);
  EXPECT_EQ(env_->Table().GetProcess(id)->Profile, op_id);
  EXPECT_TRUE(ProfilesNamed("AUTO_CREATE_PROFILE: " + CmdHash(kSleep)).empty());
  EXPECT_EQ(env_->Profiles().CopyProfile(op_id)->Application, std::nullopt);

  // A path is registered once; a new profile names it.
  const std::string other = " -c \"exec sleep 601\"";
  ASSERT_FALSE(S().AddProcessZond(other, "/opt/other/ffmpeg").err);
  auto apps = env_->Profiles().Applications().GetAplications().Apl;
  // Two starts have named this path by now, yet there is one entry for it.
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].Path, "/opt/other/ffmpeg");
  auto made = ProfilesNamed("AUTO_CREATE_PROFILE: " + CmdHash(other));
  ASSERT_EQ(made.size(), 1u);
  // The new profile holds the id of the registered path, where an empty path would have given 0.
  EXPECT_EQ(made[0].Profile->Application, std::optional<int64_t>(apps[0].Id));

  // Stopping the command stops every stream of its profile, the operator's too.
  ASSERT_TRUE(Eventually([&] { return Running(mine_id) && Running(id); }));
  ASSERT_FALSE(S().StopProcessZond(kSleep));
  EXPECT_FALSE(env_->Table().GetProcess(mine_id)->IsActive);
  EXPECT_TRUE(Eventually([&] { return !Running(mine_id) && !Running(id); }));
}

// Eight threads race to find or create the same profile and stream. If the lookup and the creation
// were not one step, two threads could both find nothing and each make their own.
TEST_F(ZondTest, SimultaneousStartsOfOneTextMakeOneOfEach) {
  std::vector<std::thread> threads;
  std::vector<int64_t> ids(8);
  for (size_t i = 0; i < ids.size(); i++) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector that is already at full size, so the writes need no lock.
    threads.emplace_back([&, i] { ids[i] = S().AddProcessZond(kSleep, "").value; });
  }
  for (auto& t : threads) t.join();
  for (int64_t id : ids) EXPECT_EQ(id, ids[0]);
  // The ids would also be equal if every start had failed and left 0, so a positive value is
  // required.
  EXPECT_GT(ids[0], 0);
  EXPECT_EQ(ProfilesNamed("AUTO_CREATE_PROFILE: " + CmdHash(kSleep)).size(), 1u);
  EXPECT_EQ(Streams(), 1u);
}

TEST_F(ZondTest, CheckRemovesOnlyUnlistedAutoCreatedProfiles) {
  const std::string a = " -c \"exec sleep 602\"", b = " -c \"exec sleep 603\"",
                    c = " -c \"exec sleep 604\"";
  int64_t ids[3];
  int i = 0;
  // Results are stored in the order a, b, c, so ids[0] belongs to the command that is kept and the
  // other two to those that are removed.
  for (const auto& cmd : {a, b, c}) ids[i++] = S().AddProcessZond(cmd, "").value;
  auto op = std::make_shared<ffrule::ffprofile::Profile>();
  op->Name = "operator";
  op->Command = " -c \"exec sleep 605\"";
  int64_t op_id = env_->Profiles().AddProfile(op);

  // The operator's command is not in this list either, yet its profile survives: being unlisted
  // only matters for auto-created profiles. The entry that matches no profile is logged once and
  // does not stop the removals.
  S().CheckProcessOnZond({a, " -c \"not here\""});
  EXPECT_EQ(log_->Find("failed to get profile by cmd").size(), 1u);
  EXPECT_EQ(ProfilesNamed("AUTO_CREATE_PROFILE: " + CmdHash(a)).size(), 1u);
  EXPECT_TRUE(ProfilesNamed("AUTO_CREATE_PROFILE: " + CmdHash(b)).empty());
  EXPECT_TRUE(ProfilesNamed("AUTO_CREATE_PROFILE: " + CmdHash(c)).empty());
  EXPECT_TRUE(env_->Table().GetProcess(ids[0]));
  EXPECT_FALSE(env_->Table().GetProcess(ids[1]));
  EXPECT_FALSE(env_->Table().GetProcess(ids[2]));
  EXPECT_TRUE(env_->Profiles().CopyProfile(op_id));
  EXPECT_EQ(log_->Find("Delete profile: ").size(), 2u);

  // An empty list removes every auto-created profile, never the operator's.
  S().CheckProcessOnZond({});
  EXPECT_TRUE(ProfilesNamed("AUTO_CREATE_PROFILE: " + CmdHash(a)).empty());
  EXPECT_EQ(Streams(), 0u);
  EXPECT_TRUE(env_->Profiles().CopyProfile(op_id));
  std::string saved = env_->SavedConfig();
  // Profile and stream names share this prefix, so one search shows that both kinds are gone from
  // the saved configuration.
  EXPECT_EQ(saved.find("AUTO_CREATE"), std::string::npos);
}

}  // namespace
}  // namespace services
