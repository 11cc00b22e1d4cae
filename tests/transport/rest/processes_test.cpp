/*
 * Sends requests about streams, their logs, reports and events through two helpers, Api for the
 * web UI paths and V1 for the machine paths, and compares status, headers and mostly whole bodies.
 * Many tests then look behind the answer, at the stream table, the database or the configuration
 * file, to see that what was answered is what was stored. Cases sit in tables run by a loop whose
 * failure text names the case. Order matters inside a test: BreakConfigSaves() comes after the
 * steps that need a working save, since creating a stream through the API answers 500 once saves
 * fail.
 */
#include "transport/rest/processes.h"

#include <gtest/gtest.h>

#include "database/database.h"
#include "models/process_reports/process_reports.h"
#include "route_env.h"
#include "testutil/slurp.h"

namespace transport::rest {
namespace {

using testing::BadRequest;
using testing::Json;
using testing::Problem;
using testing::RouteTest;
using testutil::Eventually;

// Builds the whole body of a 500 answer, so a comparison with it pins the title and layout too;
// only the detail differs between cases.
std::string ServerError(const std::string& detail) {
  return Problem(500, "Internal Server Error", detail);
}

// Create goes through the API, so a test that uses it also depends on the create route and on
// saves that work. StoreLines writes straight to the database under source id 7 instead, which
// lets the log tests run without a stream of that id in the table.
class ProcessRoutesTest : public RouteTest {
 protected:
  // Creates an inactive stream through the API and returns its id.
  int64_t Create(const std::string& name, const std::string& group = "") {
    // Validation wants a profile greater than 0, so each stream gets one of its own: Create("cam")
    // adds the profile "p-cam" first.
    int64_t profile = AddProfile("p-" + name);
    // Name and group are pasted into the JSON unescaped, so callers must pass text without quotes
    // or backslashes.
    Response res = Api("POST", "/api/processes/",
                       R"({"name":")" + name + R"(","group":")" + group + R"(","profile":)" +
                           std::to_string(profile) + "}");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(res.status, 201) << res.body;
    return Json(res.body).at("id").as_int64();
  }
  // Output lines of stream 7 at three distinct times.
  void StoreLines() {
    std::vector<database::LogRecord> lines;
    // Chosen for the filter cases: "50" occurs in the first two texts, "frame" in the first and,
    // in capitals, the third, and "other" matches none of the filters.
    const char* texts[] = {"frame 50 done", "speed 5000x", "FRAME drop", "other"};
    for (int i = 0; i < 4; i++) {
      database::LogRecord r;
      r.SourceId = 7;
      r.Message = texts[i];
      // One second apart, from Stamp(0) to Stamp(3), so "newest first" has a single right order:
      // "other" leads and "frame 50 done" ends.
      r.Timestamp = Stamp(i);
      lines.push_back(r);
    }
    ASSERT_FALSE(Db().AddLogs(lines));
  }
  // The digit is appended to "09:26:0", so only 0 to 9 make a valid time: 4 gives 09:26:04+02:00,
  // while 10 would give a three-digit second.
  static base::Time Stamp(int second) {
    auto [t, err] =
        base::Time::ParseRfc3339("2025-03-14T09:26:0" + std::to_string(second) + "+02:00");
    EXPECT_FALSE(err);
    return t;
  }
  // Keeps the order of the answer, so a comparison checks sorting as well as content. It needs an
  // array: an empty log answers null, and the tests compare that raw body instead.
  static std::vector<std::string> Messages(const std::string& body) {
    std::vector<std::string> out;
    // The parsed value needs a name of its own: as_array() refers into it, and a temporary in the
    // loop header would be gone before the first pass.
    auto list = Json(body);
    for (const auto& v : list.as_array()) {
      out.emplace_back(v.at("message").as_string());
    }
    return out;
  }
};

TEST_F(ProcessRoutesTest, EmptyTableReadsAndBadIds) {
  struct Case {
    // Picks the sender, V1 or Api, and so has to agree with the prefix of the path in the same
    // row.
    bool v1;
    const char* method;
    const char* uri;
    int status;
    std::string body;
  } cases[] = {
      // The web UI's list is null when empty, the machine API's list [].
      {false, "GET", "/api/processes/", 200, "null\n"},
      {false, "GET", "/api/processes", 200, "null\n"},
      {true, "GET", "/api/v1/processes/", 200, "[]\n"},
      {true, "GET", "/api/v1/processes/?group=cams", 200, "[]\n"},
      {true, "GET", "/api/v1/processes/status", 200, "null\n"},
      {false, "GET", "/api/processes/999", 200, "null\n"},
      {true, "GET", "/api/v1/processes/999", 200, "null\n"},
      {true, "GET", "/api/v1/processes/999/status", 200, "null\n"},
      {false, "GET", "/api/processes/abc", 400, BadRequest("invalid id")},
      {true, "GET", "/api/v1/processes/abc/status", 400, BadRequest("invalid id")},
      {false, "PUT", "/api/processes/1x", 400, BadRequest("invalid id")},
      {false, "DELETE", "/api/processes/x", 400, BadRequest("invalid id")},
      {false, "POST", "/api/processes/x/copy", 400, BadRequest("invalid id")},
      {false, "POST", "/api/processes/x/start", 400, BadRequest("invalid id")},
      {true, "POST", "/api/v1/processes/x/stop", 400, BadRequest("invalid id")},
      {true, "POST", "/api/v1/processes/x/restart", 400, BadRequest("invalid id")},
      {false, "GET", "/api/processes/x/reports", 400, BadRequest("invalid id")},
      {false, "GET", "/api/processes/x/stream_events", 400, BadRequest("invalid id")},
      {false, "DELETE", "/api/processes/x/log/", 400, BadRequest("invalid id")},
      // An unknown id changes nothing and still answers the message.
      {false, "POST", "/api/processes/7/start", 200,
       R"({"message":"process successfully started"})"
       "\n"},
      {true, "POST", "/api/v1/processes/7/stop", 200,
       R"({"message":"process successfully stopped"})"
       "\n"},
      {true, "POST", "/api/v1/processes/7/restart", 200,
       R"({"message":"process successfully restarted"})"
       "\n"},
      {false, "DELETE", "/api/processes/999", 204, ""},
      {false, "POST", "/api/processes/999/copy", 500, ServerError("process with id 999 not found")},
      // The machine API has no copy route; the path goes to the web UI.
      {true, "POST", "/api/v1/processes/1/copy", 200, "shell"},
  };
  for (const Case& c : cases) {
    Response res = c.v1 ? V1(c.method, c.uri) : Api(c.method, c.uri);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.uri;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.uri;
    // The content type follows from the status: refusals and failures carry problem+json, other
    // answers plain JSON. The 204 has no body, and "shell" is the web UI's page, so neither is
    // held to the JSON type.
    if (c.status >= 400) {
      EXPECT_EQ(res.Header("Content-Type"), "application/problem+json") << c.uri;
    } else if (!c.body.empty() && c.body != "shell") {
      EXPECT_EQ(res.Header("Content-Type"), "application/json") << c.uri;
    }
  }
  // The start, stop and restart of the unknown id 7 answered success above; this shows that they
  // added no stream to the table.
  EXPECT_TRUE(Table().GetProcessDesc().empty());
}

TEST_F(ProcessRoutesTest, CreateRefusals) {
  int64_t profile = AddProfile("p");
  // A body that passes validation, kept for the last step, so that the 500 there can only come
  // from the save.
  std::string valid = R"({"name":"cam","profile":)" + std::to_string(profile) + "}";
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {"", BadRequest("Failed to parse JSON data")},
      {"{", BadRequest("Failed to parse JSON data")},
      {R"({"name":7})", BadRequest("Failed to parse JSON data")},
      // A client id is refused before the body is validated.
      {R"({"id":5})", BadRequest("client-supplied id is not allowed")},
      {"{}",
       R"({"type":"about:blank","title":"Bad Request","status":400,"detail":"validation failed",)"
       R"("fields":{"name":"name is required","profile":"profile must be greater than 0"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    Response res = Api("POST", "/api/processes/", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.body, c.want) << c.body;
  }
  // Also the baseline for the count at the end: with none stored here, the one stream found there
  // is the one whose save failed.
  EXPECT_TRUE(Table().GetProcessDesc().empty());

  // A failed save answers 500 with its text; the stream stays in memory.
  BreakConfigSaves();
  Response res = V1("POST", "/api/v1/processes/", valid);
  EXPECT_EQ(res.status, 500);
  auto detail = std::string(Json(res.body).at("detail").as_string());
  // rfind with position 0 tests only whether the text starts with the prefix; what follows it
  // depends on the cause of the failure.
  EXPECT_EQ(detail.rfind("failed to save config: ", 0), 0u) << detail;
  EXPECT_EQ(Table().GetProcessDesc().size(), 1u);
}

// A NUL cannot reach a program's argument: it would cut the value there, so
// the stream that runs would differ from the one described. Whatever would
// become part of a command, on the web UI's API and the machine API alike,
// is refused with the field named, and nothing is stored or started.
TEST_F(ProcessRoutesTest, ANulInWhatBecomesACommandIsRefused) {
  // The command has the placeholder ${i}, and the bodies below give a value for "i", so the
  // refused text is text that would have been put into this command.
  const int64_t profile = AddProfile("p", "ffmpeg -i ${i} -f null -");
  const std::string sprofile = std::to_string(profile);
  const int64_t kept = Create("kept", "");
  const std::string skept = std::to_string(kept);
  // The three snapshots are taken after the last good change and before the first refused request.
  // Taken any earlier, the profile and stream added above would show up as differences.
  const std::string stored = base::ToJson(*Table().GetProcess(kept));
  const std::string config = testutil::Slurp(config_path_);
  const std::string profiles = Api("GET", "/api/profiles/").body;
  // The form of a refusal by field validation, which names the field twice, as key and in the
  // message. The settings and zonds cases answer a plain detail instead and use BadRequest.
  auto fields = [](const std::string& field) {
    return R"({"type":"about:blank","title":"Bad Request","status":400,"detail":"validation failed",)"
           R"("fields":{")" +
           field + R"(":")" + field + " must not contain a NUL byte\"}}\n";
  };
  const std::string direct = R"({"name":"cam","is_direct_profile":true,)"
                             R"("direct_command":"ffmpeg -i in\u0000 -f null -"})";
  const std::string value =
      R"({"name":"cam","profile":)" + sprofile +
      R"(,"variables_value":{"variables_values":[{"desc":"i","val":"srt://h?passphrase=a\u0000b"}]}})";
  // The NUL sits in "desc", the variable's name, and not in its value; both are refused under the
  // same field, variables_value.
  const std::string name =
      R"({"name":"cam","profile":)" + sprofile +
      R"(,"variables_value":{"variables_values":[{"desc":"i\u0000","val":"x"}]}})";
  struct Case {
    bool v1;
    const char* method;
    std::string uri, body, want;
  } cases[] = {
      {false, "POST", "/api/processes/", direct, fields("direct_command")},
      {true, "POST", "/api/v1/processes/", direct, fields("direct_command")},
      {false, "POST", "/api/processes/", value, fields("variables_value")},
      {true, "POST", "/api/v1/processes/", name, fields("variables_value")},
      {false, "PUT", "/api/processes/" + skept, value, fields("variables_value")},
      {true, "PUT", "/api/v1/processes/" + skept, direct, fields("direct_command")},
      {false, "POST", "/api/profiles/", R"({"name":"q","command":"ffmpeg -i x\u0000 -"})",
       fields("command")},
      {true, "POST", "/api/v1/profiles/", R"({"name":"q","command":"ffmpeg -i x\u0000 -"})",
       fields("command")},
      {false, "PUT", "/api/profiles/" + sprofile, R"({"name":"p","command":"ffmpeg\u0000 -"})",
       fields("command")},
      {false, "POST", "/api/settings/", R"({"main_application":"/usr/bin/ffmpeg\u0000x"})",
       BadRequest("main_application must not contain a NUL byte")},
      {false, "POST", "/api/settings/",
       R"({"alternative_applications":[{"id":0,"path":"/opt/ff\u0000x"}]})",
       BadRequest("alternative_applications must not contain a NUL byte")},
      {true, "POST", "/api/v1/zonds/processes/", R"({"command":"ffmpeg -i x\u0000 -"})",
       BadRequest("command must not contain a NUL byte")},
      {true, "POST", "/api/v1/zonds/processes/",
       R"({"command":"ffmpeg -i x -","application":"/opt/ff\u0000"})",
       BadRequest("application must not contain a NUL byte")},
      {true, "POST", "/api/v1/zonds/processes/check", R"({"cmd":["ffmpeg\u0000 -"]})",
       BadRequest("cmd must not contain a NUL byte")},
  };
  for (const Case& c : cases) {
    Response res = c.v1 ? V1(c.method, c.uri, c.body) : Api(c.method, c.uri, c.body);
    EXPECT_EQ(res.status, 400) << c.method << " " << c.uri << " " << c.body;
    EXPECT_EQ(res.body, c.want) << c.method << " " << c.uri << " " << c.body;
  }
  // Nothing stored: the one stream as it was, no new profile, the same file.
  ASSERT_EQ(Table().GetProcessDesc().size(), 1u);
  // Finding the stream under its old id matters too: an accepted PUT without an id in its body
  // would have moved it to a new one.
  EXPECT_EQ(base::ToJson(*Table().GetProcess(kept)), stored);
  EXPECT_EQ(Api("GET", "/api/profiles/").body, profiles);
  // Compared byte for byte, so a refused request that still led to a changed file would show,
  // whichever part of the configuration it touched.
  EXPECT_EQ(testutil::Slurp(config_path_), config);
}

TEST_F(ProcessRoutesTest, CreateReadListUpdateDelete) {
  int64_t profile = AddProfile("p");
  Response res = Api("POST", "/api/processes/",
                     R"({"name":"cam","group":"cams","profile":)" + std::to_string(profile) +
                         R"(,"restart_time":-1})");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  auto created = Json(res.body);
  int64_t id = created.at("id").as_int64();
  EXPECT_GT(id, 0);
  EXPECT_EQ(created.at("name"), "cam");
  EXPECT_EQ(created.at("profile").as_int64(), profile);
  EXPECT_EQ(created.at("is_active"), false);
  // The answer is the stored description.
  EXPECT_EQ(res.body, base::ToJson(*Table().GetProcess(id)) + "\n");
  int64_t other = Create("yard", "outside");

  std::string sid = std::to_string(id);
  EXPECT_EQ(Api("GET", "/api/processes/" + sid).body, res.body);
  EXPECT_EQ(V1("GET", "/api/v1/processes/" + sid).body, res.body);

  auto list = Json(Api("GET", "/api/processes/").body).as_array();  // a copy
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id").as_int64(), id);
  // The list calls this field profile_id, while the description returned by the create calls it
  // profile.
  EXPECT_EQ(list[0].at("profile_id").as_int64(), profile);
  EXPECT_EQ(list[1].at("id").as_int64(), other);
  // The web UI's list and the machine API's status route give the same rows. The bodies can be
  // compared as text because no stream runs, so no reading changes between the two requests.
  EXPECT_EQ(Api("GET", "/api/processes/").body, V1("GET", "/api/v1/processes/status").body);
  auto status = Json(V1("GET", "/api/v1/processes/" + sid + "/status").body);
  EXPECT_EQ(status.at("name"), "cam");
  EXPECT_TRUE(status.at("state").is_null());  // not running

  // No query and an empty group both mean no filter. A given group must match exactly, letter case
  // included: "cams" finds the stream, "Cams" finds none.
  struct Group {
    const char* query;
    std::vector<std::string> names;
  } groups[] = {{"", {"cam", "yard"}},
                {"?group=", {"cam", "yard"}},
                {"?group=cams", {"cam"}},
                {"?group=Cams", {}},
                {"?group=outside", {"yard"}}};
  for (const Group& g : groups) {
    std::vector<std::string> names;
    auto list = Json(V1("GET", std::string("/api/v1/processes/") + g.query).body);
    for (const auto& v : list.as_array()) {
      names.emplace_back(v.at("name").as_string());
    }
    EXPECT_EQ(names, g.names) << g.query;
  }

  // An update under id 0 gives the stream a new id.
  struct Bad {
    const char* body;
    int status;
  } bad[] = {{"", 400}, {"[1]", 400}, {R"({"name":""})", 400}};
  for (const Bad& b : bad) {
    EXPECT_EQ(Api("PUT", "/api/processes/" + sid, b.body).status, b.status) << b.body;
  }
  // The body has no id, which counts as id 0, so the old id answers null afterwards although the
  // update succeeded.
  res = Api("PUT", "/api/processes/" + sid,
            R"({"name":"cam2","profile":)" + std::to_string(profile) + "}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(Api("GET", "/api/processes/" + sid).body, "null\n");
  // The answer to the update is empty and does not tell the new id, so the stream is looked up by
  // its new name.
  auto renamed = Table().FindProcessByName("cam2");
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->Id, id);
  // A path id that no stream has still adds the description.
  EXPECT_EQ(V1("PUT", "/api/v1/processes/4242",
               R"({"name":"new","profile":)" + std::to_string(profile) + "}")
                .status,
            200);
  EXPECT_TRUE(Table().FindProcessByName("new"));

  std::string rid = std::to_string(renamed->Id);
  res = Api("DELETE", "/api/processes/" + rid);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(Api("GET", "/api/processes/" + rid).body, "null\n");
  EXPECT_EQ(V1("DELETE", "/api/v1/processes/" + std::to_string(other)).status, 204);
  // Two streams were created, the update replaced one with "cam2", and the PUT under 4242 added
  // "new", which makes three; two deletes leave one.
  EXPECT_EQ(Table().GetProcessDesc().size(), 1u);

  // Whatever the cause, a failed delete answers the fixed text.
  BreakConfigSaves();
  // With working saves, deleting an unknown id answers 204, so this 500 comes from the failed save
  // and not from the id.
  res = Api("DELETE", "/api/processes/4242");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, ServerError("Internal Server Error: DB connection"));
  res = Api("PUT", "/api/processes/4242",
            R"({"name":"x","profile":)" + std::to_string(profile) + "}");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("failed to save config: "), std::string::npos) << res.body;
}

TEST_F(ProcessRoutesTest, DirectStreamReadsItsCommand) {
  // No profile is given, yet the "profile must be greater than 0" rule does not refuse the body: a
  // direct stream brings its command in place of a profile.
  Response res =
      Api("POST", "/api/processes/",
          R"({"name":"d","is_direct_profile":true,"direct_command":"ffmpeg -i in out"})");
  ASSERT_EQ(res.status, 201) << res.body;
  auto stored = Json(res.body);
  // The table keeps the hidden profile, not the command.
  EXPECT_GT(stored.at("profile").as_int64(), 0);
  EXPECT_FALSE(stored.as_object().contains("direct_command"));
  // The read differs from the answer to the create: it puts the command back into the description,
  // so a client can show and edit it.
  auto read = Json(Api("GET", "/api/processes/" + std::to_string(stored.at("id").as_int64())).body);
  EXPECT_EQ(read.at("direct_command"), "ffmpeg -i in out");
  EXPECT_EQ(read.at("is_direct_profile"), true);
}

TEST_F(ProcessRoutesTest, CopyIsInactiveWithNewIdAndName) {
  int64_t id = Create("cam");
  Response res = Api("POST", "/api/processes/" + std::to_string(id) + "/copy");
  ASSERT_EQ(res.status, 201) << res.body;
  auto copy = Json(res.body);
  EXPECT_NE(copy.at("id").as_int64(), id);
  std::string name(copy.at("name").as_string());
  EXPECT_EQ(name.rfind("cam #", 0), 0u) << name;
  // Only the length of the suffix is pinned: "cam #" has 5 characters and 6 more follow, 11 in
  // all.
  EXPECT_EQ(name.size(), std::string("cam #").size() + 6);
  EXPECT_EQ(copy.at("is_active"), false);
  EXPECT_EQ(Table().GetProcessDesc().size(), 2u);
}

TEST_F(ProcessRoutesTest, StartAndStopRunFfmpegAndSurviveAFailedSave) {
  int64_t id = Create("cam");
  std::string sid = std::to_string(id);
  // Asks for a process id and not just for the active flag. The lookup may give nothing, and a
  // known stream may have no state yet, so both are tested before PID is read.
  auto running = [&] {
    auto s = Table().GetStateById(id);
    return s && s->State && s->State->PID > 0;
  };
  Response res = Api("POST", "/api/processes/" + sid + "/start");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"message":"process successfully started"})"
                      "\n");
  // The flag is already set when the answer arrives, so it is checked at once; the process itself
  // appears later and has to be waited for.
  EXPECT_TRUE(Table().GetProcess(id)->IsActive);
  ASSERT_TRUE(Eventually(running));
  auto status = Json(V1("GET", "/api/v1/processes/" + sid + "/status").body);
  EXPECT_GT(status.at("state").at("pid").as_int64(), 0);

  res = V1("POST", "/api/v1/processes/" + sid + "/stop");
  EXPECT_EQ(res.body, R"({"message":"process successfully stopped"})"
                      "\n");
  EXPECT_FALSE(Table().GetProcess(id)->IsActive);
  // The first run must be gone before the next start, or the later wait for a running process
  // could be met by the old one.
  ASSERT_TRUE(Eventually([&] { return !running(); }));

  // The save fails after the start is queued: 400 with the save's text, an
  // ERROR line, and the stream starts all the same.
  BreakConfigSaves();
  res = Api("POST", "/api/processes/" + sid + "/start");
  EXPECT_EQ(res.status, 400);
  std::string detail(Json(res.body).at("detail").as_string());
  // Start passes on the save's own text, beginning with "mkdir ", without the "failed to save
  // config: " that create and update put before it.
  EXPECT_EQ(detail.rfind("mkdir ", 0), 0u) << detail;
  bool logged = false;
  // The line must carry exactly two attributes: the id as an integer and the same error text the
  // client got. The size is tested before the indexing, and each key before std::get, which throws
  // when the variant holds another type. Should several lines match, the last one decides.
  for (const auto& l : logs_.cap->Lines()) {
    if (l.message != "Start process" || l.level != 8) continue;
    logged = l.attrs.size() == 2 && l.attrs[0].key == "id" &&
             std::get<int64_t>(l.attrs[0].value) == id && l.attrs[1].key == "error" &&
             std::get<std::string>(l.attrs[1].value) == detail;
  }
  EXPECT_TRUE(logged);
  ASSERT_TRUE(Eventually(running));

  res = Api("POST", "/api/processes/" + sid + "/stop");
  EXPECT_EQ(res.status, 400);
  int errors = 0;
  // The && is evaluated before +=, so a line adds 1 only if both message and level match. The
  // first stop saved without trouble, which leaves one such line.
  for (const auto& l : logs_.cap->Lines()) errors += l.message == "Stop process" && l.level == 8;
  EXPECT_EQ(errors, 1);
  ASSERT_TRUE(Eventually([&] { return !running(); }));
}

TEST_F(ProcessRoutesTest, StartWithoutItsProfileIsRefusedAndLeavesTheStreamStopped) {
  // A stream whose profile was deleted (the delete leaves it with profile 0)
  // and one that names a profile that never existed.
  int64_t orphan = Create("orphan");
  // Read before the delete, which resets the stream's profile to 0 and would leave nothing to
  // build the path from.
  int64_t profile = Table().GetProcess(orphan)->Profile;
  ASSERT_EQ(Api("DELETE", "/api/profiles/" + std::to_string(profile)).status, 204);
  // Create checks only that the number is above 0, not that such a profile exists; the missing
  // profile is noticed at start.
  Response made = Api("POST", "/api/processes/", R"({"name":"ghost","profile":9999})");
  ASSERT_EQ(made.status, 201) << made.body;
  int64_t ghost = Json(made.body).at("id").as_int64();
  struct Case {
    int64_t id;
    std::string detail;
  } cases[] = {
      {orphan, "try to start process whithout profile: process [orphan] has no profile"},
      {ghost, "try to start process whithout profile: profile 9999 of process [ghost] not found"},
  };
  for (const auto& c : cases) {
    for (const char* route : {"/api/processes/", "/api/v1/processes/"}) {
      std::string path = route + std::to_string(c.id) + "/start";
      // "/api/" takes up indexes 0 to 4, so index 5 is the 'v' of "v1" or the 'p' of "processes".
      Response res = route[5] == 'v' ? V1("POST", path) : Api("POST", path);
      EXPECT_EQ(res.status, 400) << path;
      EXPECT_EQ(res.body, BadRequest(c.detail)) << path;
      // Both routes are tried on the same stream, so this also makes sure that the first refusal
      // leaves it inactive for the second.
      EXPECT_FALSE(Table().GetProcess(c.id)->IsActive) << path;
      auto state = Table().GetStateById(c.id);
      ASSERT_TRUE(state);
      EXPECT_FALSE(state->IsActive);
      // A missing state and a PID of 0 both mean that no process runs, so either is accepted.
      EXPECT_TRUE(!state->State || state->State->PID == 0);
    }
  }
}

TEST_F(ProcessRoutesTest, LogQuery) {
  StoreLines();
  // Both bounds are inclusive: from second 1 to second 2 returns the lines of exactly those two
  // seconds, "speed 5000x" and "FRAME drop".
  auto from = Stamp(1).Rfc3339(), to = Stamp(2).Rfc3339();
  struct Case {
    // The last path segment limits the number of lines: 2 gives the two newest, 100 gives all four
    // because no more exist, -1 sets no limit, and "+3" is read as 3.
    const char* uri;
    std::string body;
    std::vector<std::string> want;  // newest first
  } cases[] = {
      {"/api/processes/7/log/100", "{}", {"other", "FRAME drop", "speed 5000x", "frame 50 done"}},
      {"/api/processes/7/log/-1", "{}", {"other", "FRAME drop", "speed 5000x", "frame 50 done"}},
      {"/api/processes/7/log/2", "{}", {"other", "FRAME drop"}},
      {"/api/processes/7/log/+3", "null", {"other", "FRAME drop", "speed 5000x"}},
      // "%" is a wildcard, letters match without regard to case.
      {"/api/processes/7/log/-1", R"({"filter":"50%"})", {"speed 5000x", "frame 50 done"}},
      {"/api/processes/7/log/-1", R"({"filter":"frame"})", {"FRAME drop", "frame 50 done"}},
      {"/api/processes/7/log/-1", R"({"filter":"f_ame"})", {"FRAME drop", "frame 50 done"}},
      {"/api/processes/7/log/-1",
       R"({"from":")" + from + R"("})",
       {"other", "FRAME drop", "speed 5000x"}},
      {"/api/processes/7/log/-1",
       R"({"to":")" + to + R"("})",
       {"FRAME drop", "speed 5000x", "frame 50 done"}},
      {"/api/processes/7/log/-1",
       R"({"from":")" + from + R"(","to":")" + to + R"("})",
       {"FRAME drop", "speed 5000x"}},
      {"/api/processes/7/log/-1",
       R"({"from":null,"to":null,"filter":""})",
       {"other", "FRAME drop", "speed 5000x", "frame 50 done"}},
  };
  // A filter matches anywhere in a message: "50%" finds "frame 50 done" although the text does not
  // begin with it. "_" stands for one character, so "f_ame" finds both spellings of "frame".
  for (const Case& c : cases) {
    Response res = Api("POST", c.uri, c.body);
    ASSERT_EQ(res.status, 201) << c.uri << " " << c.body << " " << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    EXPECT_EQ(Messages(res.body), c.want) << c.uri << " " << c.body;
  }
  auto first = Json(Api("POST", "/api/processes/7/log/1", "{}").body).at(0);
  EXPECT_EQ(first.at("source_id").as_int64(), 7);
  EXPECT_EQ(first.at("event").as_int64(), 0);
  EXPECT_EQ(first.at("timestamp").as_string(), Stamp(3).Rfc3339());

  // Three ways to end up without lines: a limit of 0, a source that has none, and a filter that
  // matches nothing. Each is a success with null as its body, not an empty list.
  struct Null {
    const char* uri;
    const char* body;
  } nulls[] = {{"/api/processes/7/log/0", "{}"},
               {"/api/processes/8/log/-1", "{}"},
               {"/api/processes/7/log/-1", R"({"filter":"nothing like it"})"}};
  for (const Null& n : nulls) {
    Response res = Api("POST", n.uri, n.body);
    EXPECT_EQ(res.status, 201) << n.uri;
    EXPECT_EQ(res.body, "null\n") << n.uri << " " << n.body;
  }

  struct Refusal {
    const char* uri;
    const char* body;
    std::string want;
  } refusals[] = {
      // The body is decoded first, so its error wins over a bad id.
      {"/api/processes/7/log/100", "", BadRequest("Failed to parse JSON data from request body")},
      {"/api/processes/x/log/100", "", BadRequest("Failed to parse JSON data from request body")},
      {"/api/processes/7/log/100", R"({"from":"yesterday"})",
       BadRequest("Failed to parse JSON data from request body")},
      {"/api/processes/x/log/100", "{}", BadRequest("invalid id")},
      {"/api/processes/7/log/abc", "{}", BadRequest("invalid len")},
      {"/api/processes/7/log/2147483648", "{}", BadRequest("invalid len")},
  };
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold, so it is refused like
  // "abc" and not wrapped round to a negative limit, which would mean no limit.
  for (const Refusal& r : refusals) {
    Response res = Api("POST", r.uri, r.body);
    EXPECT_EQ(res.status, 400) << r.uri;
    EXPECT_EQ(res.body, r.want) << r.uri << " " << r.body;
  }
}

TEST_F(ProcessRoutesTest, DeleteLogLeavesEventsAndReports) {
  StoreLines();
  // Event 1 starts the run and event 2 ends it; at seconds 0 and 4 they enclose the four stored
  // lines.
  auto [start, serr] = Db().AddStreamEvent(7, 1, Stamp(0));
  auto [end, eerr] = Db().AddStreamEvent(7, 2, Stamp(4));
  ASSERT_FALSE(serr || eerr);
  // Made before the log is deleted, so the report exists already when its lines go.
  ASSERT_FALSE(models::process_reports::MakeReport(Db(), end, 7));

  // The path works with and without the trailing slash. The second pass deletes from a log that is
  // already empty and must still answer 204.
  for (const char* uri : {"/api/processes/7/log", "/api/processes/7/log/"}) {
    Response res = Api("DELETE", uri);
    EXPECT_EQ(res.status, 204) << uri;
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(Api("POST", "/api/processes/7/log/-1", "{}").body, "null\n");
  }
  // The id in a report path is that of the end event, not the stream's 7.
  EXPECT_EQ(Api("GET", "/api/processes/" + std::to_string(end) + "/reports").status, 201);
  EXPECT_EQ(Json(Api("GET", "/api/processes/7/stream_events").body).as_array().size(), 2u);
}

TEST_F(ProcessRoutesTest, ReportsAndStreamEvents) {
  int64_t id = Create("cam");
  std::vector<database::LogRecord> lines;
  for (int i = 0; i < 3; i++) {
    database::LogRecord r;
    r.SourceId = id;
    r.Message = "line " + std::to_string(i);
    // Seconds 1 to 3 lie inside the run marked below by events at 0 and 5, so all three lines are
    // expected in the report.
    r.Timestamp = Stamp(i + 1);
    lines.push_back(r);
  }
  ASSERT_FALSE(Db().AddLogs(lines));
  auto [start, serr] = Db().AddStreamEvent(id, 1, Stamp(0));
  auto [end, eerr] = Db().AddStreamEvent(id, 2, Stamp(5));
  ASSERT_FALSE(serr || eerr);
  ASSERT_FALSE(models::process_reports::MakeReport(Db(), end, id));

  // The report is found by the id of its end event, not by the stream id.
  Response res = Api("GET", "/api/processes/" + std::to_string(end) + "/reports");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  auto report = Json(res.body);
  EXPECT_EQ(report.at("process_name"), "cam");
  ASSERT_EQ(report.at("lines").as_array().size(), 3u);
  // The start event has an id too, but no report was made for it; the lookup then answers 500, not
  // null.
  EXPECT_EQ(Api("GET", "/api/processes/" + std::to_string(start) + "/reports").body,
            ServerError("report not found"));

  res = Api("GET", "/api/processes/" + std::to_string(id) + "/stream_events");
  ASSERT_EQ(res.status, 201);
  auto events = Json(res.body).as_array();
  ASSERT_EQ(events.size(), 2u);  // oldest first
  EXPECT_EQ(events[0].at("id").as_int64(), start);
  EXPECT_EQ(events[0].at("event").as_int64(), 1);
  EXPECT_EQ(events[1].at("id").as_int64(), end);
  EXPECT_EQ(events[1].at("source_id").as_int64(), id);
  res = Api("GET", "/api/processes/999/stream_events");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "null\n");
}

TEST_F(ProcessRoutesTest, DatabaseFailures) {
  // A database that cannot be opened answers every statement with an error.
  testutil::ServiceEnvOptions o{testing::RouteConfig()};
  o.unopened_db = true;
  // Replaces the environment that SetUp built, so it has to come before the first request; nothing
  // made earlier should be relied on afterwards.
  Rebuild(std::move(o));
  std::string not_open = database::ErrNotOpen.Text();
  struct Case {
    const char* method;
    const char* uri;
    const char* body;
    // The whole expected body; where it is empty, only the status is checked.
    std::string want;
  } cases[] = {
      {"POST", "/api/processes/7/log/10", "{}",
       ServerError("Internal Server Error: DB connection")},
      {"DELETE", "/api/processes/7/log/", "", ServerError("Internal Server Error: DB connection")},
      {"GET", "/api/processes/7/reports", "", ServerError("failed to get reports: " + not_open)},
      {"GET", "/api/processes/7/stream_events", "", ""},
  };
  for (const Case& c : cases) {
    Response res = Api(c.method, c.uri, c.body);
    EXPECT_EQ(res.status, 500) << c.uri;
    if (!c.want.empty()) {
      EXPECT_EQ(res.body, c.want) << c.uri;
    }
  }
}

}  // namespace
}  // namespace transport::rest
