#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <variant>

#include "base/log.h"

namespace config {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ffv-config-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "config.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".config-")) out.push_back(e.path().string());
    }
    return out;
  }

  fs::path dir_, path_;
  ffrule::ffprofile::ProfileStore profiles_;
  ConfigStore store_;
};

TEST_F(ConfigTest, FirstLoadFillsDefaultsAndSaves) {
  Spit(path_,
       R"({"user":"admin","password":"p<&>","listen":"127.0.0.1:8018","profiles":[],)"
       R"("servers":{"Servers":[{"id":1,"name":"kept"}]},"triggers":[{"id":101,"name":"t"}],)"
       R"("unknown_key":1})");
  chmod(path_.c_str(), 0644);
  ASSERT_FALSE(store_.LoadConfig(path_.string(), profiles_));

  std::string text = Slurp(path_);
  auto [v, err] = base::ParseJson(text);
  ASSERT_FALSE(err);
  const auto& o = v.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user",
                                            "db_path",
                                            "password",
                                            "listen",
                                            "application",
                                            "alternative_applications",
                                            "log_clear_time",
                                            "api_key",
                                            "token_signing_key",
                                            "interfaces",
                                            "process",
                                            "profiles",
                                            "servers",
                                            "auto_input",
                                            "config_backup",
                                            "triggers",
                                            "directory",
                                            "directory_show",
                                            "working_directory",
                                            "start_delay",
                                            "restart_limit"}));
  std::regex hex64("^[0-9a-f]{64}$");
  std::string api_key(o.at("api_key").as_string()), signing(o.at("token_signing_key").as_string());
  EXPECT_TRUE(std::regex_match(api_key, hex64)) << api_key;
  EXPECT_TRUE(std::regex_match(signing, hex64)) << signing;
  EXPECT_NE(api_key, signing);
  // The record holds the keys it saved, for the request checks to take.
  EXPECT_EQ(store_.Lock()->api_key, api_key);
  EXPECT_EQ(store_.Lock()->token_signing_key, signing);
  EXPECT_EQ(o.at("profiles").as_array().size(), 8u);
  EXPECT_EQ(o.at("profiles").as_array()[6].at("profile").at("name"), "SIMPLE TESTCARD");
  // Lists the program does not own yet come back as stored.
  EXPECT_EQ(boost::json::serialize(o.at("servers")), R"({"Servers":[{"id":1,"name":"kept"}]})");
  EXPECT_EQ(boost::json::serialize(o.at("triggers")), R"([{"id":101,"name":"t"}])");
  EXPECT_EQ(o.at("interfaces").at("sort_stream_table").at("name"), "asc");
  EXPECT_EQ(o.at("interfaces").at("profiles_editor").at("editor_height"), 400);
  EXPECT_EQ(o.at("config_backup").at("backup_suffix"), ".config.json.back");
  // Layout: two-blank indentation, escapes, no newline at the end.
  EXPECT_EQ(text.substr(0, 20), "{\n  \"user\": \"admin\",");
  EXPECT_NE(text.find(R"("password": "p\u003c\u0026\u003e")"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\n    {\n      \"id\": 1,\n      \"profile\": {"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Temporaries().empty());
  EXPECT_EQ(store_.Lock()->working_directory, "/");

  // A second load keeps the keys.
  ffrule::ffprofile::ProfileStore profiles;
  ConfigStore again;
  ASSERT_FALSE(again.LoadConfig(path_.string(), profiles));
  EXPECT_EQ(again.Lock()->api_key, api_key);
  EXPECT_EQ(again.Lock()->token_signing_key, signing);
}

TEST_F(ConfigTest, BadFilesLoseNothing) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"invalid json", "{\"user\": \"a\", "},
      {"wrong type", R"({"user": 5, "profiles": []})"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    Spit(path_, c.content);
    base::Error err = store_.LoadConfig(path_.string(), profiles_);
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(Slurp(path_), c.content) << c.name;
    EXPECT_TRUE(Temporaries().empty()) << c.name;
  }
  EXPECT_TRUE(store_.LoadConfig((dir_ / "missing.json").string(), profiles_));
  EXPECT_FALSE(fs::exists(dir_ / "missing.json"));
}

TEST_F(ConfigTest, FailedWriteLeavesOldFileAndNoTemporary) {
  Config c;
  c.user = "old";
  ASSERT_FALSE(marshalAndSave(path_.string(), c));
  std::string before = Slurp(path_);
  fs::create_directories(dir_ / "is_a_dir");
  c.user = "new";
  EXPECT_TRUE(marshalAndSave((dir_ / "is_a_dir").string(), c));
  EXPECT_TRUE(Temporaries().empty());
  EXPECT_EQ(Slurp(path_), before);
  ConfigStore never_loaded;
  EXPECT_EQ(never_loaded.Lock().SaveConfig().Text(), "empty file path");
}

TEST_F(ConfigTest, BackupsKeepTheNewest) {
  fs::path backups = dir_ / "backups";
  fs::create_directories(backups);
  Spit(path_, R"({"api_key":"k","token_signing_key":"s","profiles":[{"id":1,"profile":null}],)"
              R"("config_backup":{"is_enable":true,"backup_suffix":".back","backup_path":")" +
                  backups.string() + R"(","num_of_backups":2}})");
  ASSERT_FALSE(store_.LoadConfig(path_.string(), profiles_));
  std::vector<std::string> contents;
  for (int i = 0; i < 3; i++) {
    // Each save in its own second, so each backup gets its own name.
    std::string name = generateBackupName();
    while (generateBackupName() == name) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    contents.push_back(Slurp(path_));
    auto cfg = store_.Lock();
    cfg->start_delay = i + 1;
    ASSERT_FALSE(cfg.SaveConfig());
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(backups)) {
    left.push_back(Slurp(e.path()));
    struct stat st {};
    stat(e.path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(
        std::regex_match(e.path().filename().string(), std::regex(R"(^\d{6}-\d{6}\.back$)")));
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{contents[1], contents[2]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);

  // A pattern that also matches the configuration never removes it.
  ConfigBackup wide{true, ".json", dir_.string(), 0};
  EXPECT_FALSE(wide.BackupConfig(path_.string()));
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(ConfigTest, RegeneratedKeyIsSavedAndNeverLogged) {
  Spit(path_, R"({"api_key":"old","token_signing_key":"s","profiles":[{"id":1,"profile":null}]})");
  ASSERT_FALSE(store_.LoadConfig(path_.string(), profiles_));
  struct Capture : base::log::Handler {
    std::vector<base::log::Record> records;
    bool Enabled(int) const override { return true; }
    void Handle(const base::log::Record& r) override { records.push_back(r); }
  };
  auto capture = std::make_shared<Capture>();
  base::log::SetHandler(capture);
  std::string key = store_.Lock().RegenerateAPIKey();
  base::log::SetHandler(nullptr);
  EXPECT_TRUE(std::regex_match(key, std::regex("^[0-9a-f]{64}$"))) << key;
  EXPECT_EQ(store_.Lock()->api_key, key);
  auto [v, err] = base::ParseJson(Slurp(path_));
  ASSERT_FALSE(err);
  EXPECT_EQ(v.at("api_key").as_string(), key);
  bool announced = false;
  for (const auto& r : capture->records) {
    announced |= r.message == "API key regenerated";
    EXPECT_EQ(r.message.find(key), std::string::npos);
    for (const auto& a : r.attrs) {
      const auto* text = std::get_if<std::string>(&a.value);
      EXPECT_TRUE(!text || text->find(key) == std::string::npos) << r.message;
    }
  }
  EXPECT_TRUE(announced);
}

TEST_F(ConfigTest, StartupConfig) {
  ASSERT_FALSE(MakeStrartupConfig(path_.string(), "", 8018, ""));
  auto [v, err] = base::ParseJson(Slurp(path_));
  ASSERT_FALSE(err);
  const auto& o = v.as_object();
  EXPECT_EQ(o.at("listen"), ":8018");
  EXPECT_EQ(o.at("log_clear_time"), 7);
  EXPECT_EQ(o.at("db_path"), "/var/lib/morvo/base.db");
  EXPECT_EQ(o.at("working_directory"), "/");
  EXPECT_EQ(o.at("auto_input").at("started_port"), 9000);
  EXPECT_EQ(o.at("auto_input").at("ended_port"), 9999);
  EXPECT_TRUE(o.at("process").as_array().empty());
  EXPECT_TRUE(o.at("profiles").as_array().empty());
  EXPECT_TRUE(o.at("servers").is_null());
  EXPECT_TRUE(o.at("interfaces").is_null());
  std::set<std::string> secrets{std::string(o.at("user").as_string()),
                                std::string(o.at("password").as_string()),
                                std::string(o.at("api_key").as_string())};
  EXPECT_EQ(secrets.size(), 3u);
  for (const auto& s : secrets) EXPECT_TRUE(std::regex_match(s, std::regex("^[0-9a-f]{64}$")));
}

}  // namespace
}  // namespace config
