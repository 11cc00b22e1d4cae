#include "services/services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "config/config.h"
#include "ffrule/testutil/engine_env.h"

namespace services {
namespace {

namespace fs = std::filesystem;
using testutil::WaitUntil;
namespace ffprofile = ffrule::ffprofile;
namespace storage = ffrule::storage;

class ServicesTest : public testutil::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    dir_ = fs::temp_directory_path() / ("ffv-services-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config::ResetForTest();
    std::ofstream(dir_ / "config.json") << R"({"api_key":"k","token_signing_key":"s","profiles":[{"id":1,"profile":null}]})";
    ASSERT_FALSE(config::LoadConfig((dir_ / "config.json").string()));
    ffprofile::ResetForTest();
    sleeper_ = Profile("/bin/sh", "-c \"sleep 600\"");
  }
  void TearDown() override {
    for (const auto& d : storage::GetProcessDesc()) storage::StopProcess(d->Id);
    EngineTest::TearDown();
    config::ResetForTest();
    fs::remove_all(dir_);
  }
  std::shared_ptr<ProcDesc> Desc(const std::string& name, bool active, int64_t profile = 0) {
    auto d = std::make_shared<ProcDesc>();
    d->Name = name;
    d->Profile = profile ? profile : sleeper_;
    d->IsActive = active;
    d->RestartTime = -1;
    return d;
  }
  static bool Running(int64_t id) {
    auto s = storage::GetStateById(id);
    return s && s->State && s->State->PID > 0;
  }
  // The stored stream names of the configuration file.
  std::vector<std::string> StoredNames() {
    std::ifstream f(dir_ / "config.json");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    auto [v, err] = base::ParseJson(text);
    std::vector<std::string> out;
    for (const auto& p : v.at("process").as_array()) out.emplace_back(p.at("name").as_string());
    return out;
  }

  fs::path dir_;
  int64_t sleeper_ = 0;
};

TEST_F(ServicesTest, AddUpdateDeleteSaveTheConfiguration) {
  auto [id, err] = AddProcess(Desc("Cam 1", false));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Cam 1"}));
  EXPECT_TRUE(AddProcess(Desc("Cam 1", false)).err.Text().starts_with("failed to add process: "));
  // Updating a stream that no longer exists adds the description.
  auto [nid, uerr] = UpdateProcess(Desc("Cam 2", false), 999);
  ASSERT_FALSE(uerr) << uerr.Text();
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Cam 1", "Cam 2"}));
  EXPECT_FALSE(DeleteProcess(id));
  EXPECT_FALSE(DeleteProcess(4242));  // unknown ids change nothing and succeed
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Cam 2"}));
  EXPECT_EQ(GetProcessList(std::nullopt).size(), 1u);
  EXPECT_EQ(GetProcessList(std::string("none")).size(), 0u);
}

TEST_F(ServicesTest, CopyNamesAndDirectProfiles) {
  auto [id, err] = AddProcess(Desc("Cam 1", true));
  ASSERT_FALSE(err);
  auto [copy, cerr] = CopyProcess(id);
  ASSERT_FALSE(cerr) << cerr.Text();
  EXPECT_TRUE(std::regex_match(copy->Name, std::regex(R"(Cam 1 #[A-Za-z0-9]{6})"))) << copy->Name;
  EXPECT_FALSE(copy->IsActive);
  EXPECT_NE(copy->Id, id);
  auto again = CopyProcess(id).value;
  EXPECT_NE(again->Name, copy->Name);
  EXPECT_EQ(CopyProcess(42).err.Text(), "process with id 42 not found");

  auto direct = Desc("News", false);
  direct->IsDirectProfile = true;
  direct->DirectCommand = "ffmpeg -i in -f null -";
  direct->Profile = 0;
  auto [did, derr] = AddProcess(direct);
  ASSERT_FALSE(derr) << derr.Text();
  auto stored = storage::GetProcess(did);
  ASSERT_GT(stored->Profile, 0);
  EXPECT_EQ(stored->DirectCommand, "");
  EXPECT_EQ(ffprofile::CopyProfile(stored->Profile)->Name, "PROFILE FOR News");
  EXPECT_EQ(GetProcessEnriched(did)->DirectCommand, "ffmpeg -i in -f null -");
  EXPECT_EQ(storage::GetProcess(did)->DirectCommand, "");  // the stored one stays

  auto [dcopy, dcerr] = CopyProcess(did);
  ASSERT_FALSE(dcerr);
  ASSERT_NE(dcopy->Profile, stored->Profile);
  auto hidden = ffprofile::CopyProfile(dcopy->Profile);
  EXPECT_EQ(hidden->Name, "PROFILE FOR " + dcopy->Name);
  EXPECT_EQ(hidden->Command, "ffmpeg -i in -f null -");
  ASSERT_FALSE(DeleteProcess(dcopy->Id));
  EXPECT_FALSE(ffprofile::CopyProfile(dcopy->Profile));
  EXPECT_TRUE(ffprofile::CopyProfile(stored->Profile));
}

TEST_F(ServicesTest, ProfileNamesAndReplacement) {
  auto news = std::make_shared<ffprofile::Profile>();
  news->Name = "NEWS";
  news->Command = "-c \"sleep 600\"";
  ASSERT_FALSE(AddProfile(news, 0));
  int64_t news_id = ffprofile::GetProfileList().back()->Id;
  auto dup = std::make_shared<ffprofile::Profile>(ffprofile::Profile{"  news ", "x"});
  EXPECT_TRUE(AddProfile(dup, 0).Is(ErrProfileNameExists));
  EXPECT_TRUE(hasProfileWithName("Новости", 0) == false);
  auto ru = std::make_shared<ffprofile::Profile>(ffprofile::Profile{"Новости", "x"});
  ASSERT_FALSE(AddProfile(ru, 0));
  EXPECT_TRUE(hasProfileWithName("НОВОСТИ", 0));

  // Two active streams and one inactive stream on the profile.
  int64_t a = AddProcess(Desc("a", true, news_id)).value;
  int64_t b = AddProcess(Desc("b", true, news_id)).value;
  int64_t c = AddProcess(Desc("c", false, news_id)).value;
  ASSERT_TRUE(WaitUntil([&] { return Running(a) && Running(b); }));
  auto replacement = std::make_shared<ffprofile::Profile>(ffprofile::Profile{"NEWS", "-c \"sleep 601\""});
  ASSERT_FALSE(AddProfile(replacement, news_id));  // its own name is fine
  EXPECT_FALSE(ffprofile::CopyProfile(news_id));
  int64_t new_id = storage::GetProcess(a)->Profile;
  EXPECT_NE(new_id, news_id);
  for (int64_t s : {a, b, c}) {
    EXPECT_EQ(storage::GetProcess(s)->Profile, new_id);
    EXPECT_TRUE(storage::GetProcess(s)->IsActive) << s;
    EXPECT_TRUE(WaitUntil([&] { return Running(s); })) << s;
  }

  // Deleting a profile stops its streams and leaves them without a profile.
  ASSERT_FALSE(DeleteProfile(new_id));
  for (int64_t s : {a, b, c}) {
    EXPECT_EQ(storage::GetProcess(s)->Profile, 0);
    EXPECT_FALSE(storage::GetProcess(s)->IsActive);
    EXPECT_TRUE(WaitUntil([&] { return !Running(s); })) << s;
  }
}

TEST_F(ServicesTest, StartStopRestart) {
  int64_t id = AddProcess(Desc("x", false)).value;
  ASSERT_FALSE(StartProcess(id));
  EXPECT_TRUE(WaitUntil([&] { return Running(id); }));
  EXPECT_TRUE(storage::GetProcess(id)->IsActive);
  ASSERT_FALSE(RestartProcess(id));
  ASSERT_FALSE(StopProcess(id));
  EXPECT_TRUE(WaitUntil([&] { return !Running(id); }));
  EXPECT_FALSE(storage::GetProcess(id)->IsActive);
  EXPECT_FALSE(StartProcess(777));
  EXPECT_FALSE(StopProcess(777));
}

}  // namespace
}  // namespace services
