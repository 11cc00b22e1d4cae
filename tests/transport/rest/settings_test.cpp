// The settings routes over a real configuration file: the settings view read
// and written whole, a new API key, the UI preferences, and what each change
// reaches (the file, the request checks, the port pool, the streams).
#include "transport/rest/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "ffrule/autoinput/autoinput.h"
#include "help/help.h"
#include "route_env.h"

namespace transport::rest {
namespace {

using namespace testing;
namespace autoinput = ffrule::autoinput;

// Member names come out in the order they stand in the object, so comparing the result with a list
// checks the order of the fields as well as their presence. A value that is not an object makes
// as_object() throw.
std::vector<std::string> Keys(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// The tests read the view with View(), change the parsed value and send it back with Post();
// Saved() then shows what reached the file. Checking both sides tells a change held in memory from
// one that was also written.
class SettingsRoutesTest : public RouteTest {
 protected:
  // Reading the settings answers 201, not 200. The check is an EXPECT because gtest's ASSERT
  // macros return without a value and cannot be used in a function that returns one.
  boost::json::value View() {
    Response res = Api("GET", "/api/settings/");
    EXPECT_EQ(res.status, 201);
    return Json(res.body);
  }
  Response Post(const boost::json::value& view) {
    return Api("POST", "/api/settings/", boost::json::serialize(view));
  }
  // The file has its own names for some fields: the view's "main_application" is "application"
  // here, and "client_interfaces" is "interfaces".
  boost::json::value Saved() { return Json(Env().SavedConfig()); }
};

// Compared after being parsed and serialized again, so spacing is of no account but member order
// is. The column switches call their last column "profile", while the sort orders call it
// "profile_id".
constexpr const char* kDefaultInterfaces =
    R"({"dashboard":{"go_to_dashboard_show":true},)"
    R"("stream_table":{"pid":true,"name":true,"gpu":false,"cpu":true,"uptime":true,)"
    R"("next_cron":true,"delete_action":true,"copy_action":true,"profile":true},)"
    R"("sort_stream_table":{"pid":"none","name":"asc","gpu":"none","cpu":"none",)"
    R"("uptime":"none","next_cron":"none","delete_action":"none","copy_action":"none",)"
    R"("profile_id":"none"},)"
    R"("profiles_editor":{"show_visual_editor":false,"editor_height":400},"datetime_locale":"auto"})";

TEST_F(SettingsRoutesTest, ViewOfAFirstStart) {
  // Asked for without the trailing slash that View() uses, so both spellings of the path are
  // covered.
  Response res = Api("GET", "/api/settings");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  ASSERT_FALSE(res.body.empty());
  EXPECT_EQ(res.body.back(), '\n');
  auto v = Json(res.body);
  EXPECT_EQ(Keys(v), (std::vector<std::string>{
                         "log_clear_time", "main_application", "alternative_applications",
                         "client_interfaces", "dashboard", "api_key", "auto_input", "config_backup",
                         "version", "directory_show", "start_delay", "restart_limit"}));
  // Both sides go through the same serializer, which leaves only content and member order to
  // differ.
  EXPECT_EQ(boost::json::serialize(v.at("client_interfaces")),
            boost::json::serialize(Json(kDefaultInterfaces)));
  EXPECT_TRUE(v.at("dashboard").is_null());
  EXPECT_EQ(v.at("api_key").as_string(), kApiKey);
  EXPECT_EQ(v.at("version").as_string(), help::GetAbout().version);
  EXPECT_EQ(
      boost::json::serialize(v.at("config_backup")),
      R"({"is_enable":false,"backup_suffix":".config.json.back","backup_path":"./","num_of_backups":2})");
  // The signing key must not reach the client: neither a field named after it nor its value may
  // appear anywhere in the raw body.
  EXPECT_EQ(res.body.find("signing"), std::string::npos);
  EXPECT_EQ(res.body.find(kSigningKey), std::string::npos);
}

TEST_F(SettingsRoutesTest, PostedViewIsAppliedSavedAndInEffect) {
  // The whole view is posted back with a few fields changed, since a body that leaves fields out
  // resets them (see PartialBodyResetsWhatItLeavesOut).
  auto v = View();
  auto& o = v.as_object();
  o["log_clear_time"] = 3;
  o["main_application"] = "/usr/bin/ffmpeg";
  // Equal ends make a range of one port, which is accepted: only a start above the end is refused.
  o["auto_input"] = Json(R"({"started_port":9000,"ended_port":9000,"interface_ip":"10.1.2.3"})");
  o["config_backup"] =
      Json(R"({"is_enable":false,"backup_suffix":".b","backup_path":"./bk","num_of_backups":5})");
  o["directory_show"] = true;
  o["start_delay"] = 250;
  o["restart_limit"] = 4;
  o["api_key"] = "posted-key";
  // A reference into v, used again further down to erase the locale. It stays valid only while
  // nothing replaces or adds members in the outer object after this point.
  auto& ci = o["client_interfaces"].as_object();
  ci["datetime_locale"] = "sr";
  ci["stream_table"].as_object()["gpu"] = true;
  ci["profiles_editor"].as_object()["editor_height"] = 900;  // not taken from the view
  Response res = Post(v);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "");

  auto after = View();
  EXPECT_EQ(after.at("log_clear_time").as_int64(), 3);
  EXPECT_EQ(after.at("main_application").as_string(), "/usr/bin/ffmpeg");
  EXPECT_EQ(boost::json::serialize(after.at("auto_input")),
            R"({"started_port":9000,"ended_port":9000,"interface_ip":"10.1.2.3"})");
  EXPECT_EQ(after.at("client_interfaces").at("datetime_locale").as_string(), "sr");
  EXPECT_TRUE(after.at("client_interfaces").at("stream_table").at("gpu").as_bool());
  // The posted 900 is ignored and the default 400 stays. The height is changed through its own
  // route, which the Preferences test covers.
  EXPECT_EQ(after.at("client_interfaces").at("profiles_editor").at("editor_height").as_int64(),
            400);
  EXPECT_EQ(after.at("config_backup").at("backup_path").as_string(), "./bk");

  auto file = Saved();
  EXPECT_EQ(file.at("application").as_string(), "/usr/bin/ffmpeg");
  EXPECT_EQ(file.at("api_key").as_string(), "posted-key");
  EXPECT_EQ(file.at("restart_limit").as_int64(), 4);
  EXPECT_EQ(file.at("start_delay").as_int64(), 250);
  EXPECT_EQ(file.at("auto_input").at("interface_ip").as_string(), "10.1.2.3");
  EXPECT_EQ(file.at("interfaces").at("datetime_locale").as_string(), "sr");

  // In effect at once: the checks' key and file switch, the table's
  // default restart limit.
  EXPECT_EQ(V1("GET", "/api/v1/processes/").status, 401);
  // V1 still sends the earlier key and is refused above, so this request is built by hand with the
  // posted one. Together they show that the old key stopped working and the new one took its
  // place.
  EXPECT_EQ(
      transport::testing::Call(*root_, "GET", "/api/v1/processes/", {{"api_key", "posted-key"}})
          .status,
      200);
  // Only a 403 would mean that the file switch is still off; what else the route answers does not
  // matter here.
  EXPECT_NE(Api("GET", "/api/files/").status, 403);
  EXPECT_EQ(Table().GetDefaultRestartLimit(), 4);
  // The locale left out reads back as "auto".
  ci.erase("datetime_locale");
  // The second post still carries "posted-key" and the other changes, so only the missing locale
  // differs from the first.
  ASSERT_EQ(Post(v).status, 200);
  EXPECT_EQ(View().at("client_interfaces").at("datetime_locale").as_string(), "auto");
}

// A refused request changes nothing, in memory or in the file, however many
// other parts it holds.
TEST_F(SettingsRoutesTest, RefusedRequestsChangeNothing) {
  // Kept as text so that each later comparison covers every field at once.
  auto before_view = boost::json::serialize(View());
  auto before_file = Env().SavedConfig();
  auto v = View();
  auto& o = v.as_object();
  // These edits travel with each bad port range below. Had a handler applied them before judging
  // the ports, the view or the file would differ afterwards.
  o["api_key"] = "";
  o["main_application"] = "/other/ffmpeg";
  o["client_interfaces"].as_object()["datetime_locale"] = "ru";
  o["alternative_applications"] = Json(R"([{"id":0,"path":"/x/ffmpeg"}])");
  // Changes v in place but returns the serialized text, so each case keeps its own body although
  // the next call overwrites the ports.
  auto with_ports = [&](const char* ports) {
    o["auto_input"] = Json(ports);
    return boost::json::serialize(v);
  };
  // The port cases separate the two rules. 9000 to 8999 breaks only the order; 65000 to 65536 is
  // in order but ends one past the last port; -5 to 10 and 0 to 10 start too low. A wrongly typed
  // field, such as "four" for a number, gets the same answer as broken JSON.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {with_ports(R"({"started_port":9000,"ended_port":8999})"),
       BadRequest("started port must be less than ended port")},
      {with_ports(R"({"started_port":2000,"ended_port":1000})"),
       BadRequest("started port must be less than ended port")},
      {with_ports(R"({"started_port":-5,"ended_port":10})"),
       BadRequest("ports must be between 1 and 65535")},
      {with_ports(R"({"started_port":70000,"ended_port":70010})"),
       BadRequest("ports must be between 1 and 65535")},
      {with_ports(R"({"started_port":0,"ended_port":10})"),
       BadRequest("ports must be between 1 and 65535")},
      {with_ports(R"({"started_port":65000,"ended_port":65536})"),
       BadRequest("ports must be between 1 and 65535")},
      // Both wrong: the order is judged first.
      {with_ports(R"({"started_port":70010,"ended_port":70000})"),
       BadRequest("started port must be less than ended port")},
      {"{not json", BadRequest("Failed to parse JSON data")},
      {"", BadRequest("Failed to parse JSON data")},
      {R"({"restart_limit":"four"})", BadRequest("Failed to parse JSON data")},
  };
  // Nothing is reset between cases. The first snapshot stays the right one to compare with only
  // because every refusal leaves the state alone, and a change that slips through is reported with
  // the body that caused it.
  for (const Case& c : cases) {
    Response res = Api("POST", "/api/settings/", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.body, c.want) << c.body;
    EXPECT_EQ(boost::json::serialize(View()), before_view) << c.body;
    EXPECT_EQ(Env().SavedConfig(), before_file) << c.body;
  }
  // The port cases all carried an empty api_key; the machine API still accepting the old key shows
  // that it was not taken by the request checks either.
  EXPECT_EQ(V1("GET", "/api/v1/processes/").status, 200);
  // The ends of the range themselves are ports.
  for (const char* ports :
       {R"({"started_port":1,"ended_port":1})", R"({"started_port":65535,"ended_port":65535})"}) {
    // Starts from a fresh view, because v still holds the empty key and the other edits meant to
    // be refused.
    auto ok = View();
    ok.as_object()["auto_input"] = Json(ports);
    EXPECT_EQ(Api("POST", "/api/settings/", boost::json::serialize(ok)).status, 200) << ports;
  }
}

// A record that leaves the key out sets none: the machine API refuses every
// request until a key is set.
TEST_F(SettingsRoutesTest, PartialBodyResetsWhatItLeavesOut) {
  // An empty object is valid JSON, so it is accepted and not answered as a parse failure.
  ASSERT_EQ(Api("POST", "/api/settings/", "{}").status, 200);
  auto v = View();
  EXPECT_EQ(v.at("api_key").as_string(), "");
  EXPECT_EQ(v.at("main_application").as_string(), "");  // an empty one is not taken
  Response res = V1("GET", "/api/v1/processes/");
  // A missing key on the server is told apart from a wrong key in the request, which gets 401.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "API key is not set\n");
}

// The pool keeps its record: the ports it has reserved stay reserved under
// the new range, whether the configuration had a range at start or not.
TEST_F(SettingsRoutesTest, PortPoolKeepsItsReservedPorts) {
  for (bool configured : {true, false}) {
    SCOPED_TRACE(configured);
    if (configured) {
      // Position 1 is just behind the opening brace of the configuration text; the comma at the
      // end of the inserted text joins it to the members that follow.
      Rebuild(
          {RouteConfig().insert(1, R"("auto_input":{"started_port":7000,"ended_port":7010},)")});
    } else {
      Rebuild({RouteConfig()});
    }
    // As start-up does: the configuration's record, else a new one.
    autoinput::PortPool& ports = Env().Ports();
    // The object Lock() returns is a temporary that ends with this statement, so it is not held
    // during the request below; only the pointer to the record is kept.
    auto cfg_pool = Env().Store().Lock()->auto_input;
    auto pool = cfg_pool ? cfg_pool : std::make_shared<autoinput::AutoInput>();
    if (!configured) pool->StartedPort = 7000, pool->EndedPort = 7010;
    ports.Install(pool);
    // No interface address is set, so ${host} becomes empty text, and the first free port of the
    // range, 7000, is reserved.
    ASSERT_EQ(ports.SetAutoVar("udp://${host}:${port}").value, "udp://:7000");

    auto v = View();
    v.as_object()["auto_input"] = Json(R"({"started_port":7000,"ended_port":7020})");
    ASSERT_EQ(Post(v).status, 200);
    // The pool kept its record and its reservation; the configuration shares it.
    EXPECT_EQ(Env().Store().Lock()->auto_input, pool);
    EXPECT_EQ(ports.Settings()->EndedPort, 7020);
    // Read before the next SetAutoVar, which reserves a further port. That call must then give
    // 7001; a pool that had lost its record would hand out 7000 again.
    EXPECT_EQ(ports.UsedPorts(), std::vector<int>{7000});
    EXPECT_EQ(ports.SetAutoVar("udp://${host}:${port}").value, "udp://:7001");
    EXPECT_EQ(Saved().at("auto_input").at("ended_port").as_int64(), 7020);
  }
}

// The line of a "Process started" record, or "".
std::string StartedCmd(const transport::testing::LogCapture::Line& l) {
  if (l.message != "Process started") return "";
  for (const auto& a : l.attrs) {
    if (a.key == "cmd") {
      // Attribute values are variants: get_if gives null for one that is not a string, and the
      // search then goes on.
      if (const auto* s = std::get_if<std::string>(&a.value)) return *s;
    }
  }
  return "";
}

// Removing an alternative application moves its profiles to the main one:
// every stream of them, inactive ones included, runs again with it.
TEST_F(SettingsRoutesTest, RemovedApplicationRestartsItsStreamsOnTheMainOne) {
  // The link gives the same program a second path, so the logged command lines tell which
  // application a stream was started with.
  std::string alt = dir_ + "/alt-ffmpeg";
  ASSERT_EQ(::symlink("/usr/bin/ffmpeg", alt.c_str()), 0);
  // The id 1 given here is the one the profile below names in Application; the two must match.
  Env().Profiles().Applications().LoadApplications(
      ffrule::ffprofile::ffaplications::Applications{{{1, alt}}});
  auto profile = std::make_shared<ffrule::ffprofile::Profile>();
  profile->Name = "on-alt";
  profile->Command = kFfmpegCommand;
  profile->Application = 1;
  int64_t pid_profile = Env().Profiles().AddProfile(profile);
  // The first stream will be started and the second left inactive, to cover both kinds when the
  // application is removed.
  int64_t ids[2];
  for (int i = 0; i < 2; i++) {
    Response res = Api("POST", "/api/processes/",
                       R"({"name":"s)" + std::to_string(i) + R"(","profile":)" +
                           std::to_string(pid_profile) + "}");
    ASSERT_EQ(res.status, 201) << res.body;
    ids[i] = Json(res.body).at("id").as_int64();
  }
  // Gives 0 while a stream has no state yet, so the waits below can poll it from the start.
  auto pid = [&](int64_t id) -> int64_t {
    auto s = Table().GetStateById(id);
    return s && s->State ? s->State->PID : 0;
  };
  ASSERT_EQ(Api("POST", "/api/processes/" + std::to_string(ids[0]) + "/start").status, 200);
  ASSERT_TRUE(Eventually([&] { return pid(ids[0]) > 0; }));
  int64_t first_pid = pid(ids[0]);
  // Counts the starts whose command line begins with the program and a space. The match is at the
  // start of the line, so "/…/alt-ffmpeg -i" does not count as "ffmpeg".
  auto started = [&](std::string_view program) {
    int n = 0;
    for (const auto& l : logs_.cap->Lines())
      n += StartedCmd(l).rfind(std::string(program) + " ", 0) == 0;
    return n;
  };
  // The log record is waited for on its own, as a PID being visible does not show that the record
  // has been captured.
  ASSERT_TRUE(Eventually([&] { return started(alt) == 1; }));

  auto v = View();
  v.as_object()["alternative_applications"] = boost::json::array();
  ASSERT_EQ(Post(v).status, 200);
  // The first stream must have a new PID, the second one any PID, and the log two starts of the
  // main program, one for each stream. It is polled because the 200 does not show that the
  // processes are already up.
  ASSERT_TRUE(Eventually([&] {
    return pid(ids[0]) > 0 && pid(ids[0]) != first_pid && pid(ids[1]) > 0 && started("ffmpeg") == 2;
  }));
  EXPECT_TRUE(Table().GetProcess(ids[0])->IsActive);
  EXPECT_TRUE(Table().GetProcess(ids[1])->IsActive);
  // An empty Application stands for the main one.
  EXPECT_FALSE(Env().Profiles().CopyProfile(pid_profile)->Application);
  EXPECT_EQ(boost::json::serialize(View().at("alternative_applications")), "[]");
  // The file wraps the list in an object under "apl", while the view gives the bare array.
  EXPECT_EQ(boost::json::serialize(Saved().at("alternative_applications")), R"({"apl":[]})");
}

TEST_F(SettingsRoutesTest, NewApiKey) {
  Response res = Api("POST", "/api/settings/api_key");
  EXPECT_EQ(res.status, 201);
  // Copied into a string of its own, since the parsed value is a temporary that is gone after this
  // statement.
  std::string key(Json(res.body).at("api_key").as_string());
  // 64 lowercase hex digits, that is 32 bytes.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_NE(key, kApiKey);
  EXPECT_EQ(V1("GET", "/api/v1/processes/").status, 401);
  EXPECT_EQ(
      transport::testing::Call(*root_, "GET", "/api/v1/processes/", {{"api_key", key}}).status,
      200);
  EXPECT_EQ(Saved().at("api_key").as_string(), key);
  EXPECT_EQ(logs_.cap->Count("API key regenerated"), 1);
  for (const auto& l : logs_.cap->Lines()) EXPECT_EQ(l.message.find(key), std::string::npos);
}

TEST_F(SettingsRoutesTest, Preferences) {
  // Reads a new view on each call, so every check sees the state left by the latest request.
  auto prefs = [&] { return View().at("client_interfaces"); };
  // Only the column switches: the sort orders become empty.
  Response res = Api("POST", "/api/settings/stream_table", R"({"stream_table":{"pid":false}})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(prefs().at("sort_stream_table").is_null());
  EXPECT_FALSE(prefs().at("stream_table").at("pid").as_bool());
  // "name" was not in the body and is on by default, yet it reads false: the posted switches
  // replace the whole set, and those left out are off.
  EXPECT_FALSE(prefs().at("stream_table").at("name").as_bool());
  EXPECT_TRUE(Saved().at("interfaces").at("sort_stream_table").is_null());

  // A height of the wrong type fails as a parse error, while a missing one is answered like 0, as
  // not positive. The single accepted height comes last and is the value checked after the loop.
  struct Case {
    const char* uri;
    const char* body;
    int status;
    std::string want;
  } cases[] = {
      {"/api/settings/stream_table", "{oops", 400, BadRequest("Failed to parse JSON data")},
      {"/api/settings/profiles_editor/text_editor/height", "{oops", 400,
       BadRequest("Failed to parse JSON data")},
      {"/api/settings/profiles_editor/text_editor/height", R"({"height":"tall"})", 400,
       BadRequest("Failed to parse JSON data")},
      {"/api/settings/profiles_editor/text_editor/height", R"({"height":0})", 400,
       BadRequest("Height must be a positive number")},
      {"/api/settings/profiles_editor/text_editor/height", R"({"height":-5})", 400,
       BadRequest("Height must be a positive number")},
      {"/api/settings/profiles_editor/text_editor/height", "{}", 400,
       BadRequest("Height must be a positive number")},
      {"/api/settings/profiles_editor/text_editor/height", R"({"height":600})", 201, ""},
  };
  for (const Case& c : cases) {
    res = Api("POST", c.uri, c.body);
    EXPECT_EQ(res.status, c.status) << c.uri << " " << c.body;
    EXPECT_EQ(res.body, c.want) << c.uri << " " << c.body;
  }
  EXPECT_EQ(prefs().at("profiles_editor").at("editor_height").as_int64(), 600);
  EXPECT_EQ(Saved().at("interfaces").at("profiles_editor").at("editor_height").as_int64(), 600);
  // The parts the stream table left empty are filled with their defaults.
  EXPECT_EQ(prefs().at("sort_stream_table").at("name").as_string(), "asc");

  // The switch starts at its default, false, so two toggles must give true and then false again.
  for (bool want : {true, false}) {
    res = Api("POST", "/api/settings/profiles_editor/visual_editor/toggle");
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(prefs().at("profiles_editor").at("show_visual_editor").as_bool(), want);
  }
  res = Api("POST", "/api/settings/dashboard/hide");
  EXPECT_EQ(res.status, 201);
  EXPECT_FALSE(prefs().at("dashboard").at("go_to_dashboard_show").as_bool());
  EXPECT_FALSE(Saved().at("interfaces").at("dashboard").at("go_to_dashboard_show").as_bool());
}

// An older file's preferences without the editor part: hiding the
// dashboard link fills it in with its defaults.
TEST_F(SettingsRoutesTest, PreferenceOperationFillsMissingParts) {
  // Only the dashboard part is present, so every other preference has to come from the handling of
  // missing parts.
  Rebuild(
      {RouteConfig().insert(1, R"("interfaces":{"dashboard":{"go_to_dashboard_show":true}},)")});
  // Reading alone fills nothing in: the part stays null until an operation changes the
  // preferences.
  EXPECT_TRUE(View().at("client_interfaces").at("profiles_editor").is_null());
  ASSERT_EQ(Api("POST", "/api/settings/dashboard/hide").status, 201);
  auto ci = View().at("client_interfaces");
  EXPECT_EQ(boost::json::serialize(ci.at("profiles_editor")),
            R"({"show_visual_editor":false,"editor_height":400})");
  EXPECT_EQ(ci.at("datetime_locale").as_string(), "auto");
}

// A failed save: the settings and the stream table answer 400, the other
// changes 500, all with the save's text; the change stays in memory.
TEST_F(SettingsRoutesTest, FailedSavesAreReported) {
  // Taken while saves still work and posted back unchanged, so the failed save is the only reason
  // left for a refusal.
  auto v = View();
  BreakConfigSaves();
  struct Case {
    const char* uri;
    std::string body;
    int status;
  } cases[] = {
      {"/api/settings/", boost::json::serialize(v), 400},
      {"/api/settings/stream_table", "{}", 400},
      {"/api/settings/api_key", "", 500},
      {"/api/settings/dashboard/hide", "", 500},
      {"/api/settings/profiles_editor/visual_editor/toggle", "", 500},
      {"/api/settings/profiles_editor/text_editor/height", R"({"height":300})", 500},
  };
  for (const Case& c : cases) {
    Response res = Api("POST", c.uri, c.body);
    EXPECT_EQ(res.status, c.status) << c.uri;
    std::string detail(Json(res.body).at("detail").as_string());
    // rfind with position 0 tests for a prefix: the detail must begin with the failing step of the
    // save, whatever path follows it.
    EXPECT_EQ(detail.rfind("mkdir ", 0), 0u) << c.uri << ": " << detail;
  }
  // The 300 was answered with 500 but is still in effect, and so is the regenerated key checked
  // below.
  EXPECT_EQ(View().at("client_interfaces").at("profiles_editor").at("editor_height").as_int64(),
            300);
  EXPECT_NE(View().at("api_key").as_string(), kApiKey);
}

}  // namespace
}  // namespace transport::rest
