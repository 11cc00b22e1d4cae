// The real program started on a scratch configuration, driven and checked
// from outside: its console output, its configuration file and its database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/json.h"
#include "database/sqlite.h"
#include "testutil/children.h"
#include "testutil/eventually.h"
#include "testutil/service_process.h"
#include "testutil/slurp.h"

namespace service_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Slurp;

// Each check asks the service's database: twenty times a second.
constexpr auto kPoll = 50ms;

// A stream of the configuration: its own profile runs a real ffmpeg.
std::string Stream(int id, const std::string& name, bool active, int profile,
                   int restart_time = -1) {
  return fmt::format(
      R"({{"id":{},"name":"{}","group":"","profile":{},"variables_value":{{"variables_values":null}},)"
      R"("is_active":{},"restart_time":{},"restart_limit":0,"server_id":0}})",
      id, name, profile, active ? "true" : "false", restart_time);
}

class ServiceTest : public ::testing::Test {
 protected:
  // What this test process's ffmpeg commands carry. Closed by "-end" so that
  // no other test process's marker (pid 12 against pid 123) is a prefix of it.
  static std::string Marker() { return fmt::format("ffv-e2e-{}-end", getpid()); }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ffv_e2e.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    conf_ = dir_ / "config.json";
  }
  void TearDown() override {
    service_.Kill();
    // No ffmpeg of this test may outlive it.
    std::system(("pkill -KILL -f '" + Marker() + "' >/dev/null 2>&1").c_str());
    fs::remove_all(dir_);
  }

  // Profiles: 1 runs ffmpeg for `seconds` seconds printing a line a second.
  void WriteConfig(const std::vector<std::string>& streams, int start_delay = 0,
                   double seconds = 3) {
    std::string list;
    for (const auto& s : streams) list += (list.empty() ? "" : ",") + s;
    std::string cmd = fmt::format(
        "ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc=size=64x48:rate=10 -t {} "
        "-metadata title={} -f null -",
        seconds, Marker());
    std::string text = fmt::format(
        R"({{"user":"u","password":"p","db_path":"{}","listen":"127.0.0.1:0","application":"ffmpeg",)"
        R"("start_delay":{},"process":[{}],)"
        R"("profiles":[{{"id":1,"profile":{{"name":"short","command":"{}","application":null,"variable":null}}}}]}})",
        (dir_ / "db.sqlite").string(), start_delay, list, cmd);
    std::ofstream(conf_) << text;
  }

  void Launch() {
    ASSERT_TRUE(service_.Start({.argv = {FFV_BINARY, conf_.string()}, .output = dir_ / "out.log"}));
  }
  // The exit status, or -1 when the service did not end within `bound`.
  int Wait(std::chrono::seconds bound = 20s) { return service_.Wait(bound); }
  std::string Output() { return service_.Output(); }
  // The output and, when the service is still there, what it is doing: for
  // a wait that ran out.
  std::string Describe() {
    std::string out = Output();
    if (!service_.Running()) return out + "\n(the service is not running)";
    if (int status = service_.Wait(0s); status >= 0)
      return out + fmt::format("\n(the service ended: exit status {})", status);
    out += "\nthe service's threads (stat, wchan):\n";
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", service_.Pid()), ec)) {
      out += testutil::FirstLine(testutil::ReadProcFile((t.path() / "stat").string())) + "  " +
             testutil::ReadProcFile((t.path() / "wchan").string()) + "\n";
    }
    return out;
  }

  // One number from the service's database, read through a connection of
  // our own (WAL lets it read beside the service).
  int64_t Query(const std::string& sql) {
    auto [conn, err] = database::Connection::Open((dir_ / "db.sqlite").string(),
                                                  database::Connection::Mode::kExisting, 5000);
    if (err) return -1;
    auto [text, qerr] = conn->QueryText(sql);
    if (qerr) return -1;
    return text.empty() ? 0 : std::stoll(text);
  }

  fs::path dir_, conf_;
  testutil::ServiceProcess service_;
};

TEST_F(ServiceTest, MissingConfigurationEndsStartUp) {
  conf_ = dir_ / "absent.json";
  Launch();
  EXPECT_EQ(Wait(), 1);
  std::string out = Output();
  EXPECT_NE(out.find("ERROR: Config file not found"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO: config file not found\n"), std::string::npos) << out;
}

TEST_F(ServiceTest, BadConfigurationLosesNothing) {
  struct Case {
    const char* name;
    std::string content;
    const char* want;
    const char* cause = nullptr;  // the final line, when the case names it
  } cases[] = {
      {"invalid json", "{\"user\": \"u\", \"process\": [", "ERROR: Error loading config file"},
      // Two streams of one name: the second cannot be added.
      {"stream that cannot be added", "", "ERROR: Error load process from config"},
      // A second value after the first is refused, not cut off.
      {"second value after the first", "{\"user\": \"u\"}\n{\"user\": \"v\"}\n",
       "ERROR: Error loading config file", "INFO: invalid JSON: extra data\n"},
  };
  for (const Case& c : cases) {
    if (c.content.empty()) {
      WriteConfig({Stream(1, "twin", false, 1), Stream(2, "twin", false, 1)});
    } else {
      std::ofstream(conf_) << c.content;
    }
    std::string before = Slurp(conf_);
    Launch();
    EXPECT_EQ(Wait(), 1) << c.name;
    EXPECT_NE(Output().find(c.want), std::string::npos) << c.name << ": " << Output();
    if (c.cause) {
      EXPECT_NE(Output().find(c.cause), std::string::npos) << c.name << ": " << Output();
    }
    if (c.content.empty()) {
      // Loading saved the built-in keys once; the streams are still both there.
      auto [v, err] = base::ParseJson(Slurp(conf_));
      ASSERT_FALSE(err) << c.name;
      EXPECT_EQ(v.at("process").as_array().size(), 2u) << c.name;
    } else {
      EXPECT_EQ(Slurp(conf_), before) << c.name;
    }
  }
}

TEST_F(ServiceTest, ActiveStreamIsStoredInBatchesWithEventsAndReport) {
  WriteConfig({Stream(1, "cam", true, 1)}, 0, 3);
  Launch();
  ASSERT_TRUE(Eventually(
      [&] { return Query("SELECT COUNT(*) FROM stream_events WHERE event=1") == 1; }, 30s, kPoll))
      << Output();
  // Lines are batched: nothing stored within the first second of the run.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM logs WHERE message LIKE 'Process started:%'"), 0);
  // The run ends after about 3 s: the end is stored with every line and a report.
  ASSERT_TRUE(Eventually(
      [&] { return Query("SELECT COUNT(*) FROM stream_events WHERE event=2") >= 1; }, 30s, kPoll))
      << Output();
  ASSERT_TRUE(Eventually([&] { return Query("SELECT COUNT(*) FROM reports") > 0; }, 30s, kPoll));
  int64_t end_event = Query("SELECT MIN(id) FROM stream_events WHERE event=2");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM reports WHERE stream_event_id=" +
                  std::to_string(end_event) + " AND message LIKE 'Process #% exited%'"),
            1);
  EXPECT_GT(Query("SELECT COUNT(*) FROM logs WHERE source_id=1"), 2);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM logs WHERE message LIKE 'Process started: %'"), 1);
}

TEST_F(ServiceTest, CrashedRunSessionIsClosedAtTheLastAliveTime) {
  WriteConfig({Stream(1, "cam", true, 1)}, 0, 600);
  Launch();
  // (The first start may meet the heaviest part of a parallel test run.)
  ASSERT_TRUE(Eventually(
      [&] { return Query("SELECT COUNT(*) FROM stream_events WHERE event=1") == 1; }, 60s, kPoll))
      << Describe();
  // Let a few lines reach the database (the 5-s store tick) and a heartbeat pass.
  ASSERT_TRUE(Eventually([&] { return Query("SELECT COUNT(*) FROM logs WHERE source_id=1") > 0; },
                         30s, kPoll))
      << Output();
  // The crash comes after a heartbeat that saw the stream running.
  ASSERT_TRUE(Eventually(
      [&] {
        return Query(
                   "SELECT COUNT(*) FROM server_state_log s, stream_events e "
                   "WHERE e.event = 1 AND s.downtime > e.timestamp") == 1;
      },
      30s, kPoll))
      << Output();
  service_.Kill();
  std::system(("pkill -KILL -f '" + Marker() + "' >/dev/null 2>&1").c_str());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM stream_events WHERE event=2"), 0);

  // The next start closes the open session at the previous run's downtime.
  WriteConfig({Stream(1, "cam", false, 1)}, 0, 600);
  Launch();
  ASSERT_TRUE(Eventually(
      [&] { return Query("SELECT COUNT(*) FROM stream_events WHERE event=2") == 1; }, 60s, kPoll))
      << Describe();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM stream_events e JOIN server_state_log s ON e.timestamp = "
                  "s.downtime "
                  "WHERE e.event = 2 AND s.id = (SELECT MIN(id) FROM server_state_log)"),
            1);
  int64_t end_event = Query("SELECT id FROM stream_events WHERE event=2");
  EXPECT_GT(
      Query("SELECT COUNT(*) FROM reports WHERE stream_event_id=" + std::to_string(end_event)), 0);
}

TEST_F(ServiceTest, StoredTriggersAndAttachmentsSurviveSaves) {
  WriteConfig({R"({"id":1,"name":"cam","profile":1,"is_active":false,"restart_time":-1,)"
               R"("triggers":{"custom_triggers_id":[101],"static_triggers_id":[1]}})"});
  std::string text = Slurp(conf_);
  text.insert(text.rfind('}'),
              R"(,"triggers":[{"id":101,"name":"drop","text":"error","regular":false}])");
  std::ofstream(conf_) << text;
  Launch();
  ASSERT_TRUE(Eventually([&] { return Output().find("Listen (web and API)") != std::string::npos; },
                         30s, kPoll))
      << Output();
  // Loading saved the file once (new keys) without losing the triggers.
  auto [v, err] = base::ParseJson(Slurp(conf_));
  ASSERT_FALSE(err);
  ASSERT_TRUE(v.at("triggers").is_array());
  ASSERT_EQ(v.at("triggers").as_array().size(), 1u);
  EXPECT_EQ(v.at("triggers").as_array()[0].at("id"), 101);
  EXPECT_EQ(boost::json::serialize(v.at("process").as_array()[0].at("triggers")),
            R"({"custom_triggers_id":[101],"static_triggers_id":[1]})");
}

TEST_F(ServiceTest, StaggeredStarts) {
  WriteConfig({Stream(1, "a", true, 1), Stream(2, "b", true, 1), Stream(3, "c", true, 1)}, 2000,
              600);
  Launch();
  ASSERT_TRUE(Eventually(
      [&] { return Query("SELECT COUNT(*) FROM stream_events WHERE event=1") == 3; }, 40s, kPoll))
      << Output();
  // The start events' times, 2 s apart in load order.
  auto at = [&](int id) {
    return Query(
        "SELECT CAST((julianday(substr(timestamp,1,23)) - 2440587.5) * 86400000 AS INTEGER) "
        "FROM stream_events WHERE event=1 AND source_id=" +
        std::to_string(id));
  };
  int64_t a = at(1), b = at(2), c = at(3);
  // Each time is taken once its child runs: a spawn slowed by a loaded
  // machine (or a sanitizer) shifts one of them, hence the wide bounds.
  EXPECT_NEAR(b - a, 2000, 1000);
  EXPECT_NEAR(c - a, 4000, 1000);
  EXPECT_NEAR(c - b, 2000, 1000);
}

}  // namespace
}  // namespace service_e2e
