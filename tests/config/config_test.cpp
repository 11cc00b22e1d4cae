/*
 * Exercises loading, saving and backing up the configuration on real files, with the stress on
 * what survives a bad file, a failed write or a killed process. Tests typically write a file with
 * Spit, load it into a ConfigStore together with a ProfileStore, change the record through Lock
 * and save it, then read contents, modes or inodes back from disk. The load has to come first,
 * because it gives the store the path that SaveConfig writes to. Leftover .config- files are the
 * sign of a save that did not clean up.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <variant>

#include "base/log.h"
#include "testutil/config_keys.h"
#include "testutil/driven_clock.h"
#include "testutil/slurp.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using testutil::Slurp;

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the bytes can be read back on the next line.
void Spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Each test works in its own folder, named after the process and the test, so parallel runs do not
// meet. SetUp clears it first, because a run that was cut short may have left one under the same
// name.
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
  // Looks in dir_ itself and not in folders below it, so tests that care about the backup folder
  // search that one separately.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".config-")) out.push_back(e.path().string());
    }
    return out;
  }

  // Writes a configuration that keeps `num` backups in dir_/backups, and
  // returns that folder.
  fs::path WriteWithBackups(int num) const {
    fs::path backups = dir_ / "backups";
    fs::create_directories(backups);
    // Both keys and a profile are present, so loading has nothing to fill in and does not save.
    // Without them the load itself would add a backup and upset the counts in the tests.
    Spit(path_, R"({"api_key":"k","token_signing_key":"s","profiles":[{"id":1,"profile":null}],)"
                R"("config_backup":{"is_enable":true,"backup_suffix":".back","backup_path":")" +
                    backups.string() + R"(","num_of_backups":)" + std::to_string(num) + "}}");
    return backups;
  }

  fs::path dir_, path_;
  ffrule::ffprofile::ProfileStore profiles_;
  ConfigStore store_;
};

TEST_F(ConfigTest, FirstLoadFillsDefaultsAndSaves) {
  // Both keys are absent and the profile list is empty, so the load has to generate, fill in and
  // save.
  Spit(path_,
       R"({"user":"admin","password":"p<&>","listen":"127.0.0.1:8018","profiles":[],)"
       R"("servers":{"Servers":[{"id":1,"name":"kept"}]},"triggers":[{"id":101,"name":"t"}],)"
       R"("unknown_key":1})");
  // Readable by everyone on purpose: the 0600 checked below can then only come from the save.
  chmod(path_.c_str(), 0644);
  ASSERT_FALSE(store_.LoadConfig(path_.string(), profiles_));

  std::string text = Slurp(path_);
  auto [v, err] = base::ParseJson(text);
  ASSERT_FALSE(err);
  const auto& o = v.as_object();
  // The whole list is compared, in order: missing keys have been added and unknown_key has been
  // dropped.
  EXPECT_EQ(testutil::KeysOf(o), testutil::ConfigKeys());
  std::regex hex64("^[0-9a-f]{64}$");
  std::string api_key(o.at("api_key").as_string()), signing(o.at("token_signing_key").as_string());
  EXPECT_TRUE(std::regex_match(api_key, hex64)) << api_key;
  EXPECT_TRUE(std::regex_match(signing, hex64)) << signing;
  EXPECT_NE(api_key, signing);
  // The record holds the keys it saved, for the request checks to take.
  EXPECT_EQ(store_.Lock()->api_key, api_key);
  EXPECT_EQ(store_.Lock()->token_signing_key, signing);
  // An empty profile list is filled with the eight built-in ones.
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
  // A fresh store knows only what is on disk, so equal keys show that they were read and not
  // generated again.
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
      // Half of a merged hand edit: loading the first value would drop the
      // second at the next save.
      {"second value after the first", R"({"user": "a"} {"user": "b"})"},
      {"text after the value", "{\"user\": \"a\"}\n# edited\n"},
  };
  for (const Case& c : cases) {
    Spit(path_, c.content);
    base::Error err = store_.LoadConfig(path_.string(), profiles_);
    EXPECT_TRUE(err) << c.name;
    // A load that fails must not go on to save, or a record filled in halfway would replace what
    // the user wrote.
    EXPECT_EQ(Slurp(path_), c.content) << c.name;
    EXPECT_TRUE(Temporaries().empty()) << c.name;
  }
  Spit(path_, R"({"user": "a"} {"user": "b"})");
  EXPECT_EQ(store_.LoadConfig(path_.string(), profiles_).Text(), "invalid JSON: extra data");
  EXPECT_TRUE(store_.LoadConfig((dir_ / "missing.json").string(), profiles_));
  // Loading a missing file is an error and does not create it.
  EXPECT_FALSE(fs::exists(dir_ / "missing.json"));
}

TEST_F(ConfigTest, FailedWriteLeavesOldFileAndNoTemporary) {
  Config c;
  c.user = "old";
  ASSERT_FALSE(marshalAndSave(path_.string(), c));
  std::string before = Slurp(path_);
  fs::create_directories(dir_ / "is_a_dir");
  c.user = "new";
  // A folder stands where the file should go, so the new content cannot be put in place. Its
  // temporary would lie in dir_, beside the target, which is where Temporaries looks.
  EXPECT_TRUE(marshalAndSave((dir_ / "is_a_dir").string(), c));
  EXPECT_TRUE(Temporaries().empty());
  EXPECT_EQ(Slurp(path_), before);
  // Without a load there is no path to save to, and SaveConfig says so instead of writing
  // somewhere.
  ConfigStore never_loaded;
  EXPECT_EQ(never_loaded.Lock().SaveConfig().Text(), "empty file path");
}

// A backup is named after the time on the clock it is given, to the second.
TEST(BackupNames, AreTheTimeOnTheClock) {
  using namespace std::chrono;
  // Noon in UTC: the local date stays the 14th to the 16th in every zone.
  testutil::DrivenClock clock(sys_days{year{2001} / June / 15} + hours{12});
  std::string name = generateBackupName(clock);
  // The name is day, month, year, a dash, then hours, minutes and seconds. The 15th at 12:00:00
  // gives 150601-120000; the zone can change the day, hour and minutes, but not the seconds.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(^1[456]0601-\d{4}00$)"))) << name;
  // After 999 ms the second has not changed, so neither has the name. One more millisecond
  // completes it, and only the last two digits, from position 11, go from 00 to 01.
  clock.Advance(milliseconds{999});
  EXPECT_EQ(generateBackupName(clock), name);
  clock.Advance(milliseconds{1});
  EXPECT_EQ(generateBackupName(clock).substr(0, 11), name.substr(0, 11));
  EXPECT_EQ(generateBackupName(clock).substr(11), "01");
}

TEST_F(ConfigTest, BackupsKeepTheNewest) {
  fs::path backups = WriteWithBackups(2);
  ASSERT_FALSE(store_.LoadConfig(path_.string(), profiles_));
  std::vector<std::string> contents;
  for (int i = 0; i < 3; i++) {
    // Each save in its own second, so each backup gets its own name.
    std::string name = generateBackupName();
    while (generateBackupName() == name) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A backup holds the file as it was before the save, so this content is what the save below
    // sets aside.
    contents.push_back(Slurp(path_));
    // The handle stays alive to the end of the round, so the change and its save happen under one
    // lock.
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
  // Three saves with a limit of two: the backup of contents[0], the oldest, has been removed. Both
  // lists are sorted because a folder is listed in no particular order.
  std::vector<std::string> want{contents[1], contents[2]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);

  // A pattern that also matches the configuration never removes it.
  ConfigBackup wide{true, ".json", dir_.string(), 0};
  // The backup folder is the configuration's own here, the suffix is .json and the limit is 0, so
  // config.json itself fits the pattern of files to be removed.
  EXPECT_FALSE(wide.BackupConfig(path_.string()));
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(ConfigTest, BackupsWithinOneSecondEachKeepTheirOwnName) {
  // The limit of 10 is above the five saves, so a missing backup could not be explained by the
  // removal of old ones.
  fs::path backups = WriteWithBackups(10);
  ASSERT_FALSE(store_.LoadConfig(path_.string(), profiles_));
  // Saves as fast as they come: several fall within one second.
  std::set<std::string> before;
  for (int i = 0; i < 5; i++) {
    before.insert(Slurp(path_));
    auto cfg = store_.Lock();
    // The value has to differ each time, since a save of unchanged bytes makes no backup.
    cfg->start_delay = i + 1;
    ASSERT_FALSE(cfg.SaveConfig());
  }
  std::set<std::string> kept, names;
  for (const auto& e : fs::directory_iterator(backups)) {
    std::string name = e.path().filename().string();
    names.insert(name);
    // The optional number before the suffix tells backups of the same second apart.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(^\d{6}-\d{6}(-\d+)?\.back$)"))) << name;
    kept.insert(Slurp(e.path()));
  }
  // One backup per save, none replaced, none left half-written.
  EXPECT_EQ(names.size(), 5u);
  // Comparing contents as well as counting names shows that each earlier state of the file
  // survived exactly as it was.
  EXPECT_EQ(kept, before);
}

TEST_F(ConfigTest, SaveOfUnchangedBytesWritesNothingAndKeepsBackups) {
  fs::path backups = WriteWithBackups(10);
  ASSERT_FALSE(store_.LoadConfig(path_.string(), profiles_));
  // The text from Spit is compact, so this first save really rewrites the file. Only after it can
  // a further save find equal bytes.
  ASSERT_FALSE(store_.Lock().SaveConfig());  // now the file holds this program's encoding
  auto listing = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(backups)) out.insert(e.path().filename().string());
    return out;
  };
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  std::set<std::string> backups_before = listing();
  std::string bytes = Slurp(path_);
  for (int i = 0; i < 10; i++) ASSERT_FALSE(store_.Lock().SaveConfig());
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a write renames a new file into place
  // The time is compared to the nanosecond to catch a rewrite in place as well, which would keep
  // the inode.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(listing(), backups_before);
  EXPECT_TRUE(Temporaries().empty());

  // A real change is still written and backed up.
  store_.Lock()->start_delay = 7;
  ASSERT_FALSE(store_.Lock().SaveConfig());
  EXPECT_NE(Slurp(path_), bytes);
  EXPECT_EQ(listing().size(), backups_before.size() + 1);
}

TEST_F(ConfigTest, SavesLeaveAnExistingFolderModeAlone) {
  fs::path priv = dir_ / "private";
  fs::create_directories(priv);
  ::chmod(priv.c_str(), 0700);
  Config c;
  // Saving twice covers both the first creation of the file and a save over an existing one.
  // Neither may widen the folder from 0700 to the 0755 meant for new folders.
  ASSERT_FALSE(marshalAndSave((priv / "config.json").string(), c));
  ASSERT_FALSE(marshalAndSave((priv / "config.json").string(), c));
  struct stat st {};
  ASSERT_EQ(::stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Missing folders are made with 0755 (less what the umask takes).
  mode_t mask = ::umask(0);
  ::umask(mask);
  // umask() returns the old mask only while setting a new one, so the mask was set to 0 and put
  // back at once, before any folder is made.
  ASSERT_FALSE(marshalAndSave((dir_ / "new" / "deeper" / "config.json").string(), c));
  for (const fs::path& made : {dir_ / "new", dir_ / "new" / "deeper"}) {
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    // With a mask of 0027, for example, 0755 becomes 0750.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask) << made;
  }
  // A file in the way of a folder is an error, not a silent success.
  Spit(dir_ / "plain", "x");
  EXPECT_TRUE(marshalAndSave((dir_ / "plain" / "config.json").string(), c));
}

TEST_F(ConfigTest, LoadRemovesTemporariesOfSavesCutShort) {
  fs::path backups = WriteWithBackups(2);
  // Temporaries are recognised by .config-, six characters and .tmp, and are removed beside the
  // configuration and in the backup folder alike. The files in kept each miss that pattern: one
  // has another ending, one has eight characters in the middle, and one is a real backup.
  const fs::path stale[] = {dir_ / ".config-a1B2c3.tmp", backups / ".config-x9Y8z7.tmp"};
  const fs::path kept[] = {dir_ / ".config-notes.txt", dir_ / ".config-toolong1.tmp",
                           backups / "010125-000000.back"};
  // A save cut short can leave the API key behind in a half-written file, which is one more reason
  // to remove it.
  for (const auto& p : stale) Spit(p, R"({"api_key":"secret")");
  for (const auto& p : kept) Spit(p, "x");
  ASSERT_FALSE(store_.LoadConfig(path_.string(), profiles_));
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// Saves through /proc/self/fd/N: the file reads, but no file can be made in
// that folder, whoever runs the test (root included).
class UnwritableConfigTest : public ConfigTest {
 protected:
  void Open(const std::string& content) {
    Spit(path_, content);
    // The open descriptor is what makes the /proc path lead to the file; once it is closed,
    // proc_path_ no longer reads.
    fd_ = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
    proc_path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    // The base class still has to remove the folder, and an override does not call it by itself.
    ConfigTest::TearDown();
  }
  // -1 means that nothing is open. A test that closes the descriptor itself has to set this again,
  // or TearDown would close the number a second time.
  int fd_ = -1;
  std::string proc_path_;
};

TEST_F(UnwritableConfigTest, LoadReportsAKeyItCouldNotSave) {
  // Each case lacks one thing that the load must generate or fill in, and so forces a save.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"no api key", R"({"token_signing_key":"s","profiles":[{"id":1,"profile":null}]})"},
      {"no signing key", R"({"api_key":"k","profiles":[{"id":1,"profile":null}]})"},
      {"no profiles", R"({"api_key":"k","token_signing_key":"s"})"},
  };
  for (const Case& c : cases) {
    Open(c.content);
    // Both stores are new in each round, so nothing filled in by an earlier case can hide what
    // this file lacks.
    ffrule::ffprofile::ProfileStore profiles;
    ConfigStore store;
    base::Error err = store.LoadConfig(proc_path_, profiles);
    EXPECT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Text().starts_with("failed to save config: ")) << c.name << ": " << err.Text();
    EXPECT_EQ(Slurp(path_), c.content) << c.name;
    ::close(fd_);
    fd_ = -1;
  }
}

TEST_F(UnwritableConfigTest, RegenerateReportsAKeyItCouldNotSave) {
  // Nothing is missing here, so the load succeeds without having to write.
  Open(R"({"api_key":"old","token_signing_key":"s","profiles":[{"id":1,"profile":null}]})");
  ASSERT_FALSE(store_.LoadConfig(proc_path_, profiles_));
  auto [key, err] = store_.Lock().RegenerateAPIKey();
  EXPECT_TRUE(err);
  // The new key is returned even though saving it failed, so a caller has to look at the error
  // before relying on the key: the file still holds the old one.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_NE(Slurp(path_).find(R"("api_key":"old")"), std::string::npos);
}

// A child process saves with backups on as fast as it can and is killed at
// a random moment; whatever the moment, the configuration and every backup
// are whole, and the next load leaves no temporary file.
TEST_F(ConfigTest, KillDuringSavesLeavesWholeFiles) {
  fs::path backups = dir_ / "backups";
  fs::create_directories(backups);
  // Big enough that a write takes a while: a cut file would show.
  std::string filler(256 << 10, 'x');
  Spit(path_, R"({"api_key":"k","token_signing_key":"s","profiles":[{"id":1,"profile":null}],)"
              R"("directory":")" +
                  filler +
                  R"(","config_backup":{"is_enable":true,"backup_suffix":".back","backup_path":")" +
                  backups.string() + R"(","num_of_backups":3}})");
  // The seed differs from run to run, so a failure may not show again on the next run. The twenty
  // rounds make up for that by trying many moments.
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 20; round++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ffrule::ffprofile::ProfileStore profiles;
      ConfigStore store;
      // _exit ends the child without running the parent's test teardown or exit handlers. A child
      // that ends this way was not killed by a signal, so the WIFSIGNALED check in the parent
      // reports it.
      if (store.LoadConfig(path_.string(), profiles)) ::_exit(2);
      for (int64_t i = 0;; i++) {
        auto cfg = store.Lock();
        // A new value each time makes every save a real write with a backup, instead of one
        // skipped for equal bytes.
        cfg->start_delay = i;
        (void)cfg.SaveConfig();
      }
    }
    // Waits between 20 and 219 ms, so the kill can fall into the child's load, a backup or a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child has been waited for by now, so nothing changes the files while they are read
    // below.
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

    std::vector<fs::path> files{path_};
    for (const auto& e : fs::directory_iterator(backups)) files.push_back(e.path());
    for (const auto& f : files) {
      if (f.filename().string().starts_with(".config-")) continue;  // removed at the next load
      auto [v, err] = base::ParseJson(Slurp(f));
      EXPECT_FALSE(err) << "round " << round << ": " << f << " is not whole";
    }
    ffrule::ffprofile::ProfileStore profiles;
    ConfigStore next;
    ASSERT_FALSE(next.LoadConfig(path_.string(), profiles));
    EXPECT_TRUE(Temporaries().empty()) << "round " << round;
    // Temporaries does not look into the backup folder, so it is searched here.
    for (const auto& e : fs::directory_iterator(backups)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".config-")) << e.path();
    }
  }
}

TEST_F(ConfigTest, RegeneratedKeyIsSavedAndNeverLogged) {
  Spit(path_, R"({"api_key":"old","token_signing_key":"s","profiles":[{"id":1,"profile":null}]})");
  ASSERT_FALSE(store_.LoadConfig(path_.string(), profiles_));
  // Keeps every record whatever its level, so a key logged at a low level would be found too.
  struct Capture : base::log::Handler {
    std::vector<base::log::Record> records;
    bool Enabled(int) const override { return true; }
    void Handle(const base::log::Record& r) override { records.push_back(r); }
  };
  auto capture = std::make_shared<Capture>();
  base::log::SetHandler(capture);
  auto [key, serr] = store_.Lock().RegenerateAPIKey();
  // Taken out again before the checks, so the capture ends with the regeneration and does not
  // reach into other tests.
  base::log::SetHandler(nullptr);
  EXPECT_FALSE(serr) << serr.Text();
  EXPECT_TRUE(std::regex_match(key, std::regex("^[0-9a-f]{64}$"))) << key;
  EXPECT_EQ(store_.Lock()->api_key, key);
  auto [v, err] = base::ParseJson(Slurp(path_));
  ASSERT_FALSE(err);
  EXPECT_EQ(v.at("api_key").as_string(), key);
  // Without this the search for the key would also pass if no record had been captured at all.
  bool announced = false;
  for (const auto& r : capture->records) {
    announced |= r.message == "API key regenerated";
    EXPECT_EQ(r.message.find(key), std::string::npos);
    for (const auto& a : r.attrs) {
      // get_if gives null for an attribute that is not a string; such a value cannot hold the key
      // and passes.
      const auto* text = std::get_if<std::string>(&a.value);
      EXPECT_TRUE(!text || text->find(key) == std::string::npos) << r.message;
    }
  }
  EXPECT_TRUE(announced);
}

TEST_F(ConfigTest, StartupConfig) {
  // The two empty arguments stand for the default database path and the default working directory
  // checked below.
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
  // The profiles stay empty in the startup file; the first load fills them in, as
  // FirstLoadFillsDefaultsAndSaves shows.
  EXPECT_TRUE(o.at("profiles").as_array().empty());
  EXPECT_TRUE(o.at("servers").is_null());
  EXPECT_TRUE(o.at("interfaces").is_null());
  // A set drops duplicates, so a size of 3 means that user, password and API key all differ.
  std::set<std::string> secrets{std::string(o.at("user").as_string()),
                                std::string(o.at("password").as_string()),
                                std::string(o.at("api_key").as_string())};
  EXPECT_EQ(secrets.size(), 3u);
  for (const auto& s : secrets) EXPECT_TRUE(std::regex_match(s, std::regex("^[0-9a-f]{64}$")));
}

}  // namespace
}  // namespace config
