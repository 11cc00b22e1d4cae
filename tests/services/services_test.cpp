/*
 * Drives the service layer from end to end: calls go in through Services, and their effects are
 * read back from the process table, the profile store, the saved configuration and the state of
 * real processes. The fixture builds a fresh environment from a JSON configuration for each test
 * and adds a profile that runs a long sleep through /bin/sh. Processes come up and go down on
 * their own time, so their state is polled with Eventually, while the table and the file are
 * checked right after the call. Some tests replace the environment with one of their own, and the
 * fixture's profile goes with the old one.
 */
#include "services/services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "testutil/push_recorder.h"
#include "testutil/service_env.h"

namespace services {
namespace {

namespace fs = std::filesystem;
namespace ffprofile = ffrule::ffprofile;
namespace storage = ffrule::storage;
using testutil::Eventually;
using namespace std::chrono_literals;

// Seconds become tenths, so restarts after an exit come quickly.
ffrule::ffprocess::Timings FastTimings() {
  ffrule::ffprocess::Timings t = testutil::QuickStops();
  t.RestartTimeUnit = 100ms;
  t.RestartLimitPause = 1s;
  return t;
}

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<testutil::ServiceEnv>(testutil::ServiceEnvOptions{
        R"({"api_key":"k","token_signing_key":"s","profiles":[{"id":1,"profile":null}]})",
        FastTimings()});
    // The shell sleeps far longer than a test runs, so a stream on this profile stays up until it
    // is stopped.
    sleeper_ = Profile("/bin/sh", "-c \"sleep 600\"");
  }
  void TearDown() override { env_.reset(); }

  Services& S() { return env_->Services(); }
  storage::ProcessTable& Table() { return env_->Table(); }

  // A profile running `program` with the template `tmpl`.
  int64_t Profile(const std::string& program, const std::string& tmpl) {
    // The program is set on the store, not on the profile p, whose command holds only the
    // arguments.
    env_->Profiles().SetMainApplication(program);
    auto p = std::make_shared<ffprofile::Profile>();
    p->Name = "test";
    p->Command = tmpl;
    return env_->Profiles().AddProfile(p);
  }
  std::shared_ptr<ProcDesc> Desc(const std::string& name, bool active, int64_t profile = 0) {
    auto d = std::make_shared<ProcDesc>();
    d->Name = name;
    // Profile 0 stands for the fixture's sleeping profile, so a test that wants a stream without
    // one must clear the field afterwards.
    d->Profile = profile ? profile : sleeper_;
    d->IsActive = active;
    d->RestartTime = -1;
    return d;
  }
  // A stream whose state is missing counts as not running, the same as one without a process id.
  bool Running(int64_t id) {
    auto s = Table().GetStateById(id);
    return s && s->State && s->State->PID > 0;
  }
  // The stored stream names of the configuration file.
  std::vector<std::string> StoredNames() {
    auto [v, err] = base::ParseJson(env_->SavedConfig());
    std::vector<std::string> out;
    for (const auto& p : v.at("process").as_array()) out.emplace_back(p.at("name").as_string());
    return out;
  }

  std::unique_ptr<testutil::ServiceEnv> env_;
  int64_t sleeper_ = 0;
};

TEST_F(ServicesTest, AddUpdateDeleteSaveTheConfiguration) {
  auto [id, err] = S().AddProcess(Desc("Cam 1", false));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Cam 1"}));
  EXPECT_TRUE(
      S().AddProcess(Desc("Cam 1", false)).err.Text().starts_with("failed to add process: "));
  // Updating a stream that no longer exists adds the description.
  auto [nid, uerr] = S().UpdateProcess(Desc("Cam 2", false), 999);
  ASSERT_FALSE(uerr) << uerr.Text();
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Cam 1", "Cam 2"}));
  EXPECT_FALSE(S().DeleteProcess(id));
  EXPECT_FALSE(S().DeleteProcess(4242));  // unknown ids change nothing and succeed
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Cam 2"}));
  EXPECT_EQ(S().GetProcessList(std::nullopt).size(), 1u);
  EXPECT_EQ(S().GetProcessList(std::string("none")).size(), 0u);
}

TEST_F(ServicesTest, CopyNamesAndDirectProfiles) {
  auto [id, err] = S().AddProcess(Desc("Cam 1", true));
  ASSERT_FALSE(err);
  auto [copy, cerr] = S().CopyProcess(id);
  ASSERT_FALSE(cerr) << cerr.Text();
  // The copy's name adds a space, a # and six letters or digits, as in Cam 1 #a1B2c3, which keeps
  // it apart from the source and from other copies.
  EXPECT_TRUE(std::regex_match(copy->Name, std::regex(R"(Cam 1 #[A-Za-z0-9]{6})"))) << copy->Name;
  // The source is active, yet its copy is not.
  EXPECT_FALSE(copy->IsActive);
  EXPECT_NE(copy->Id, id);
  auto again = S().CopyProcess(id).value;
  EXPECT_NE(again->Name, copy->Name);
  EXPECT_EQ(S().CopyProcess(42).err.Text(), "process with id 42 not found");

  auto direct = Desc("News", false);
  direct->IsDirectProfile = true;
  direct->DirectCommand = "ffmpeg -i in -f null -";
  direct->Profile = 0;
  auto [did, derr] = S().AddProcess(direct);
  ASSERT_FALSE(derr) << derr.Text();
  auto stored = Table().GetProcess(did);
  // Adding a direct stream moves its command into a new profile named after the stream; the stored
  // description keeps that profile's id and an empty DirectCommand.
  ASSERT_GT(stored->Profile, 0);
  EXPECT_EQ(stored->DirectCommand, "");
  EXPECT_EQ(env_->Profiles().CopyProfile(stored->Profile)->Name, "PROFILE FOR News");
  EXPECT_EQ(S().GetProcessEnriched(did)->DirectCommand, "ffmpeg -i in -f null -");
  EXPECT_EQ(Table().GetProcess(did)->DirectCommand, "");  // the stored one stays

  auto [dcopy, dcerr] = S().CopyProcess(did);
  ASSERT_FALSE(dcerr);
  // The copy needs a profile of its own, because deleting a direct stream deletes its profile as
  // well: a shared one would vanish from under the original.
  ASSERT_NE(dcopy->Profile, stored->Profile);
  auto hidden = env_->Profiles().CopyProfile(dcopy->Profile);
  EXPECT_EQ(hidden->Name, "PROFILE FOR " + dcopy->Name);
  EXPECT_EQ(hidden->Command, "ffmpeg -i in -f null -");
  ASSERT_FALSE(S().DeleteProcess(dcopy->Id));
  EXPECT_FALSE(env_->Profiles().CopyProfile(dcopy->Profile));
  EXPECT_TRUE(env_->Profiles().CopyProfile(stored->Profile));
}

TEST_F(ServicesTest, ProfileNamesAndReplacement) {
  auto news = std::make_shared<ffprofile::Profile>();
  news->Name = "NEWS";
  news->Command = "-c \"sleep 600\"";
  ASSERT_FALSE(S().AddProfile(news, 0));
  // AddProfile returns only an error, so the new id is read from the end of the list.
  int64_t news_id = env_->Profiles().GetProfileList().back()->Id;
  // This differs from NEWS by the outer spaces and the letter case alone, and both are ignored in
  // the comparison.
  auto dup = std::make_shared<ffprofile::Profile>(ffprofile::Profile{"  news ", "x"});
  EXPECT_TRUE(S().AddProfile(dup, 0).Is(ErrProfileNameExists));
  EXPECT_TRUE(S().hasProfileWithName("Новости", 0) == false);
  auto ru = std::make_shared<ffprofile::Profile>(ffprofile::Profile{"Новости", "x"});
  ASSERT_FALSE(S().AddProfile(ru, 0));
  // Case is ignored for Cyrillic letters too, which a comparison folding ASCII alone would miss.
  EXPECT_TRUE(S().hasProfileWithName("НОВОСТИ", 0));

  // Two active streams and one inactive stream on the profile.
  int64_t a = S().AddProcess(Desc("a", true, news_id)).value;
  int64_t b = S().AddProcess(Desc("b", true, news_id)).value;
  int64_t c = S().AddProcess(Desc("c", false, news_id)).value;
  // Both must be up first, so that the replacement meets live processes.
  ASSERT_TRUE(Eventually([&] { return Running(a) && Running(b); }));
  auto replacement =
      std::make_shared<ffprofile::Profile>(ffprofile::Profile{"NEWS", "-c \"sleep 601\""});
  // A nonzero id replaces that profile and leaves it out of the check for a name already used.
  ASSERT_FALSE(S().AddProfile(replacement, news_id));  // its own name is fine
  EXPECT_FALSE(env_->Profiles().CopyProfile(news_id));
  // Replacement removes the old profile and makes one under a new id; the streams are moved there.
  int64_t new_id = Table().GetProcess(a)->Profile;
  EXPECT_NE(new_id, news_id);
  for (int64_t s : {a, b, c}) {
    EXPECT_EQ(Table().GetProcess(s)->Profile, new_id);
    // The inactive stream c is started along with the others.
    EXPECT_TRUE(Table().GetProcess(s)->IsActive) << s;
    EXPECT_TRUE(Eventually([&] { return Running(s); })) << s;
  }

  // Deleting a profile stops its streams and leaves them without a profile.
  ASSERT_FALSE(S().DeleteProfile(new_id));
  for (int64_t s : {a, b, c}) {
    EXPECT_EQ(Table().GetProcess(s)->Profile, 0);
    EXPECT_FALSE(Table().GetProcess(s)->IsActive);
    EXPECT_TRUE(Eventually([&] { return !Running(s); })) << s;
  }
}

// An editor that saves a profile without changing it must leave the streams
// on it as the operator left them and write no file; any change, even of the
// name alone, is still the full replacement.
TEST_F(ServicesTest, AnUnchangedProfileSaveChangesNothing) {
  auto news = std::make_shared<ffprofile::Profile>(ffprofile::Profile{"NEWS", "-c \"sleep 600\""});
  ASSERT_FALSE(S().AddProfile(news, 0));
  int64_t news_id = env_->Profiles().GetProfileList().back()->Id;
  int64_t running = S().AddProcess(Desc("running", true, news_id)).value;
  int64_t stopped = S().AddProcess(Desc("stopped", false, news_id)).value;
  ASSERT_TRUE(Eventually([&] { return Running(running); }));
  // Read once the stream is up; finding the same process id after the save shows that it was not
  // restarted.
  int64_t pid = Table().GetStateById(running)->State->PID;
  std::string saved = env_->SavedConfig();
  // A file replaced by a new one gets another inode, so comparing inodes notices such a rewrite
  // even when the content is the same.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(env_->ConfigPath().c_str(), &st), 0);
    return st.st_ino;
  };
  ino_t before = inode();

  // What the editor posts back: the stored fields, variables as it read them.
  auto same = std::make_shared<ffprofile::Profile>(*env_->Profiles().CopyProfile(news_id));
  // Leaves the variables absent, which must compare as equal to the stored ones; otherwise this
  // save would count as a change.
  same->Variables.Variable.reset();
  ASSERT_FALSE(S().AddProfile(same, news_id));
  EXPECT_TRUE(env_->Profiles().CopyProfile(news_id));
  EXPECT_EQ(Table().GetProcess(running)->Profile, news_id);
  EXPECT_EQ(Table().GetStateById(running)->State->PID, pid);
  EXPECT_FALSE(Table().GetProcess(stopped)->IsActive);
  EXPECT_FALSE(Running(stopped));
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(env_->SavedConfig(), saved);

  // Only the letter case of the name differs. That is no clash with the profile's own name but
  // does count as a change, so the stopped stream is started too.
  auto renamed =
      std::make_shared<ffprofile::Profile>(ffprofile::Profile{"News", "-c \"sleep 600\""});
  ASSERT_FALSE(S().AddProfile(renamed, news_id));
  EXPECT_FALSE(env_->Profiles().CopyProfile(news_id));
  int64_t new_id = Table().GetProcess(stopped)->Profile;
  EXPECT_NE(new_id, news_id);
  EXPECT_TRUE(Table().GetProcess(stopped)->IsActive);
  EXPECT_TRUE(Eventually([&] { return Running(stopped); }));
  EXPECT_NE(env_->SavedConfig(), saved);
}

TEST_F(ServicesTest, StartStopRestart) {
  int64_t id = S().AddProcess(Desc("x", false)).value;
  ASSERT_FALSE(S().StartProcess(id));
  EXPECT_TRUE(Eventually([&] { return Running(id); }));
  EXPECT_TRUE(Table().GetProcess(id)->IsActive);
  ASSERT_FALSE(S().RestartProcess(id));
  ASSERT_FALSE(S().StopProcess(id));
  EXPECT_TRUE(Eventually([&] { return !Running(id); }));
  EXPECT_FALSE(Table().GetProcess(id)->IsActive);
  // Starting or stopping an unknown stream is no error.
  EXPECT_FALSE(S().StartProcess(777));
  EXPECT_FALSE(S().StopProcess(777));
}

// The full save hands the request checks their copies and the table its
// default restart limit before it writes, so they hold even when the write
// fails.
TEST_F(ServicesTest, FullSaveUpdatesChecksAndTableEvenWhenTheWriteFails) {
  {
    // The block ends the hold on the store before SaveConfig runs.
    auto cfg = env_->Store().Lock();
    cfg->api_key = "new key";
    cfg->token_signing_key = "new signing";
    cfg->directory_show = true;
    cfg->user = "u";
    cfg->password = "p";
    cfg->restart_limit = 7;
  }
  env_->BreakConfigSaves();
  EXPECT_TRUE(S().SaveConfig());
  auto got = env_->Checks().Get();
  EXPECT_EQ(got.api_key, "new key");
  EXPECT_EQ(got.token_signing_key, "new signing");
  EXPECT_TRUE(got.directory_show);
  EXPECT_EQ(got.user, "u");
  EXPECT_EQ(got.password, "p");
  EXPECT_EQ(Table().GetDefaultRestartLimit(), 7);
}

TEST_F(ServicesTest, CustomTriggersAreWrittenBackOnceTheRegistryOwnsThem) {
  // The old environment goes before the new one is built; the assignment alone would destroy it
  // only after the new one existed.
  env_.reset();
  env_ = std::make_unique<testutil::ServiceEnv>(testutil::ServiceEnvOptions{
      R"({"api_key":"k","token_signing_key":"s","profiles":[{"id":1,"profile":null}],)"
      R"("triggers":[{"id":150,"name":"kept","text":"x","regular":false}]})"});
  auto stored_names = [&] {
    std::vector<std::string> names;
    auto [v, err] = base::ParseJson(env_->SavedConfig());
    for (const auto& t : v.at("triggers").as_array()) names.emplace_back(t.at("name").as_string());
    return names;
  };
  // Before the load the registry is empty, yet a save keeps what was stored.
  ASSERT_FALSE(S().SaveConfig());
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"kept"}));

  // Hands the stored triggers to the registry; from then on a save writes what the registry holds,
  // so added joins kept in the file.
  ASSERT_FALSE(S().LoadTriggers());
  ASSERT_NE(env_->Triggers().GetCustomTrigger(150), nullptr);
  auto extra = std::make_shared<ffrule::triggers::CustomTrigger>();
  extra->Name = "added";
  env_->Triggers().AddCustomTrigger(extra);
  ASSERT_FALSE(S().SaveConfig());
  auto names = stored_names();
  // Sorted, so the check does not depend on the order in which the triggers were written.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"added", "kept"}));

  // A stored trigger that cannot be decoded fails the load.
  env_.reset();
  env_ = std::make_unique<testutil::ServiceEnv>(
      testutil::ServiceEnvOptions{R"({"api_key":"k","triggers":[{"id":"x"}]})"});
  EXPECT_TRUE(S().LoadTriggers());
}

TEST_F(ServicesTest, LoadProcessStartsTheActiveStreamsAndPushesTheList) {
  env_.reset();
  env_ = std::make_unique<testutil::ServiceEnv>(testutil::ServiceEnvOptions{
      R"({"api_key":"k","restart_limit":3,"profiles":[{"id":1,"profile":null}],"process":[)"
      R"({"id":11,"name":"on","profile":1,"is_active":true,"restart_time":-1},)"
      R"({"id":12,"name":"off","profile":1,"restart_time":-1}]})",
      FastTimings()});
  // Both stored streams refer to profile 1, so the id is asserted: with another one, stream 11
  // would not run this command.
  int64_t profile = Profile("/bin/sh", "-c \"sleep 600\"");
  ASSERT_EQ(profile, 1);
  // Joined before the load so that no early push is missed.
  auto pushes = testutil::PushRecorder::Join(env_->Push());
  auto ctx = base::Context::Make();
  ASSERT_FALSE(S().LoadProcess(env_->Runtime().Loop(0), ctx, 20ms));
  EXPECT_EQ(Table().GetDefaultRestartLimit(), 3);
  EXPECT_TRUE(Eventually([&] { return Running(11); }));
  EXPECT_FALSE(Running(12));

  // The list reaches the push queue as a SocketData with only "dp" set.
  std::string pushed;
  // Each try empties the queue and keeps the newest message, until one shows a stream's state as
  // an object; earlier lists may come without it.
  ASSERT_TRUE(Eventually([&] {
    while (auto m = pushes->TryPop()) pushed = *m;
    return pushed.find("\"state\":{") != std::string::npos;
  }));
  auto [v, err] = base::ParseJson(pushed);
  ASSERT_FALSE(err) << pushed;
  ASSERT_EQ(v.at("dp").as_array().size(), 2u);
  EXPECT_EQ(v.at("dp").at(0).at("name"), "on");
  EXPECT_EQ(v.at("dp").at(1).at("name"), "off");
  EXPECT_TRUE(v.at("log").is_null());
  EXPECT_TRUE(v.at("socket_state").is_null());
  // Cancels the context given to LoadProcess while the environment still exists.
  ctx->Cancel();
}

// Stream 1 is added, 2 fails on the repeated name and 3 is not tried. One stream remains, so what
// was added before the failure is not undone.
TEST_F(ServicesTest, LoadProcessStopsAtTheFirstStreamThatCannotBeAdded) {
  env_.reset();
  env_ = std::make_unique<testutil::ServiceEnv>(testutil::ServiceEnvOptions{
      R"({"api_key":"k","process":[{"id":1,"name":"twin","profile":1},)"
      R"({"id":2,"name":"twin","profile":1},{"id":3,"name":"never","profile":1}]})"});
  auto ctx = base::Context::Make();
  base::Error err = S().LoadProcess(env_->Runtime().Loop(0), ctx, 20ms);
  EXPECT_TRUE(err);
  EXPECT_EQ(Table().GetProcessDesc().size(), 1u);
  EXPECT_FALSE(Table().GetProcess(3));
  ctx->Cancel();
}

}  // namespace
}  // namespace services
