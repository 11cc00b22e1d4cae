/*
 * Sends requests to the trigger routes and checks the results in up to three places: the answer,
 * the trigger registry in memory and the configuration file on disk. The fixture loads the
 * configured triggers first, so that later saves write the registry back. Tests add triggers
 * either directly to the registry or through the POST route, attach them to streams made through
 * the API, and then read the lists or the file again. Ids below 100 belong to static triggers and
 * those from 100 up to custom ones, which is why the literal ids in the requests matter.
 */
#include "transport/rest/triggers.h"

#include <gtest/gtest.h>

#include "ffrule/triggers/triggers.h"
#include "route_env.h"
#include "services/services.h"
#include "testutil/slurp.h"
#include "transport/rest/errors.h"

namespace transport::rest {
namespace {

namespace triggers = ffrule::triggers;
using testing::Json;
using testing::RouteTest;

// Accepted adds share this answer, including those whose id registers nothing, so it does not
// prove that a trigger was stored. The final newline is part of the body.
constexpr const char* kAdded = "{\"message\":\"Trigger added successfully\"}\n";

class TriggerRoutesTest : public RouteTest {
 protected:
  // The base set-up has to run first, because Env() is used right after it. The load returns an
  // error object that tests false on success.
  void SetUp() override {
    RouteTest::SetUp();
    // As at start-up: the registry takes the configured triggers, and from
    // then on every save writes it back.
    ASSERT_FALSE(Env().Services().LoadTriggers());
  }

  // Creates an inactive stream through the API and returns its id.
  int64_t CreateStream(const std::string& name) {
    // The profile comes first because its id goes into the stream's JSON below.
    int64_t profile = AddProfile("p-" + name);
    // The name is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
    Response res = Api("POST", "/api/processes/",
                       R"({"name":")" + name + R"(","profile":)" + std::to_string(profile) + "}");
    // ASSERT_ macros need a function returning void, so a failure here is recorded and the
    // function still goes on to parse the body.
    EXPECT_EQ(res.status, 201) << res.body;
    return Json(res.body).at("id").as_int64();
  }
  // Puts a trigger straight into the registry without going through the route under test. With id
  // 0 the registry picks the id and writes it into the shared object, which is why the id is read
  // back from there after the call.
  int64_t AddCustom(const std::string& name, int64_t id = 0) {
    auto t = std::make_shared<triggers::CustomTrigger>();
    t->Id = id;
    t->Name = name;
    t->Text = name;
    Env().Triggers().AddCustomTrigger(t);
    return t->Id;
  }
  // Reads and parses the file anew on each call, so call it after the request whose save is to be
  // seen.
  boost::json::value SavedConfig() { return Json(testutil::Slurp(config_path_)); }
  static std::string Plain(const std::string& message) { return message + "\n"; }
  // Checks a refusal whose status is fixed at 400, so it does not fit the 401 answers. Being
  // EXPECT checks, they let a loop over cases carry on after a failure; `what` then names the
  // case.
  void ExpectPlain(const Response& res, const std::string& message, const std::string& what) {
    EXPECT_EQ(res.status, 400) << what;
    EXPECT_EQ(res.body, Plain(message)) << what;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8") << what;
  }
};

TEST_F(TriggerRoutesTest, Refusals) {
  // The fixture has no streams here, and trigger 100 does not exist either, yet the last two cases
  // name the process: the missing stream is what gets reported. DELETE on "list" reaches the id
  // parameter, since the literal path serves GET, and fails because "list" is no number.
  struct Case {
    const char* method;
    const char* path;
    std::string want;
  } cases[] = {
      {"GET", "/api/triggers/abc", "invalid id"},
      {"GET", "/api/triggers/0", "ID is required"},
      {"DELETE", "/api/triggers/abc", "invalid id"},
      {"DELETE", "/api/triggers/list", "invalid id"},
      {"DELETE", "/api/triggers/0", "ID is required"},
      {"GET", "/api/triggers/x/channels", "invalid id"},
      {"GET", "/api/triggers/0/channels", "ID is required"},
      {"POST", "/api/triggers/abc/channels/1/set", "invalid ID: invalid id"},
      {"POST", "/api/triggers/0/channels/1/set", "ID is required"},
      {"POST", "/api/triggers/100/channels/abc/set", "invalid Channel ID: invalid id"},
      {"POST", "/api/triggers/100/channels/0/set", "channel ID is required"},
      {"POST", "/api/triggers/abc/channels/1/unset", "invalid ID: invalid id"},
      {"POST", "/api/triggers/0/channels/1/unset", "ID is required"},
      {"POST", "/api/triggers/100/channels/abc/unset", "invalid Channel ID: invalid id"},
      {"POST", "/api/triggers/100/channels/0/unset", "channel ID is required"},
      {"POST", "/api/triggers/100/channels/999/set",
       "SetProcessTrigger: process with id 999 not found"},
      {"POST", "/api/triggers/100/channels/999/unset",
       "UnSetProcessTrigger: process with id 999 not found"},
  };
  for (const Case& c : cases) {
    ExpectPlain(Api(c.method, c.path), c.want, std::string(c.method) + " " + c.path);
  }
  // Without a login token the check refuses before any handler.
  Response anon = transport::testing::Call(*root_, "GET", "/api/triggers/list", {}, "");
  EXPECT_EQ(anon.status, 401);
}

TEST_F(TriggerRoutesTest, ListHasCustomFirstThenStatic) {
  auto list = Json(Api("GET", "/api/triggers/list").body);
  // An ASSERT, because the reads of element 0 below would throw on an empty list.
  ASSERT_EQ(list.as_array().size(), 1u) << "only the built-in trigger";
  EXPECT_EQ(list.at(0).at("id").as_int64(), 1);
  EXPECT_EQ(list.at(0).at("name").as_string(), "Bitrate");
  EXPECT_TRUE(list.at(0).at("static").as_bool());

  AddCustom("a");
  AddCustom("b");
  Response res = Api("GET", "/api/triggers/list");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  list = Json(res.body);
  // Two custom triggers and the built-in one make three, with the built-in one moved from index 0
  // to index 2.
  ASSERT_EQ(list.as_array().size(), 3u) << res.body;
  EXPECT_FALSE(list.at(0).at("static").as_bool());
  EXPECT_FALSE(list.at(1).at("static").as_bool());
  // The registry chose this id, since AddCustom passed 0; chosen ids start at 100 to stay clear of
  // the static range.
  EXPECT_GE(list.at(0).at("id").as_int64(), 100);
  EXPECT_TRUE(list.at(2).at("static").as_bool());
  EXPECT_EQ(list.at(2).at("id").as_int64(), 1);
}

// An id that names no trigger is answered with 200 and "null", not with 404. That holds for 5, in
// the static range, as well as for 999, in the custom one.
TEST_F(TriggerRoutesTest, ReadOne) {
  // The id is fixed at 150 because the last request of this test spells it out in its path.
  int64_t id = AddCustom("drop", 150);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/api/triggers/5", "null\n"},
      {"/api/triggers/999", "null\n"},
      {"/api/triggers/1", base::ToJson(*Env().Triggers().GetTrigger(1)) + "\n"},
      {"/api/triggers/" + std::to_string(id),
       base::ToJson(*Env().Triggers().GetTrigger(id)) + "\n"},
  };
  for (const Case& c : cases) {
    Response res = Api("GET", c.path);
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.body, c.want) << c.path;
  }
  // The table compares with the program's own serializer and so would follow a renamed field;
  // these checks pin the field names. A custom trigger fills one of the two lists and leaves the
  // other null.
  auto one = Json(Api("GET", "/api/triggers/150").body);
  EXPECT_EQ(one.at("custom_triggers").at(0).at("name").as_string(), "drop");
  EXPECT_TRUE(one.at("static_triggers").is_null());
}

TEST_F(TriggerRoutesTest, AddReplaceAndStaticIds) {
  // The path id is not read: the body's id decides.
  Response res =
      Api("POST", "/api/triggers/0", R"({"id":0,"name":"n1","text":"err","regular":false})");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, kAdded);
  auto custom = Env().Triggers().ListCustomTriggers();
  ASSERT_EQ(custom.size(), 1u);
  // Id 0 in the body asked for a new id; the one picked here is used again for the replacement
  // below.
  int64_t id = custom[0]->Id;
  EXPECT_GE(id, 100);
  // The save wrote the registry into the file.
  auto saved = SavedConfig().at("triggers");
  ASSERT_EQ(saved.as_array().size(), 1u);
  EXPECT_EQ(saved.at(0).at("name").as_string(), "n1");

  // Replacement under the same id.
  res = Api("POST", "/api/triggers/7",
            R"({"id":)" + std::to_string(id) + R"(,"name":"n2","text":"x.*y","regular":true})");
  EXPECT_EQ(res.status, 201);
  custom = Env().Triggers().ListCustomTriggers();
  // Still one trigger: the same id overwrites the entry instead of adding a second.
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0]->Name, "n2");
  EXPECT_TRUE(custom[0]->Regular);
  EXPECT_EQ(SavedConfig().at("triggers").at(0).at("name").as_string(), "n2");

  // Static and negative ids register nothing and still answer 201.
  for (const char* body :
       {R"({"id":1,"name":"s"})", R"({"id":99,"name":"s"})", R"({"id":-4,"name":"s"})"}) {
    // The bodies use 1, 99 and -4; 99 is the last id before the custom range, so it tests the
    // boundary.
    res = Api("POST", "/api/triggers/0", body);
    EXPECT_EQ(res.status, 201) << body;
    EXPECT_EQ(res.body, kAdded) << body;
  }
  // The one left is "n2" from the replacement above.
  EXPECT_EQ(Env().Triggers().ListCustomTriggers().size(), 1u);
  // The body with id 1 carried the name "s"; the built-in trigger must not have taken it.
  EXPECT_EQ(Env().Triggers().GetTrigger(1)->Static()->at(0)->Name, "Bitrate");

  // An explicit custom id is kept.
  res = Api("POST", "/api/triggers/0", R"({"id":300,"name":"n3","text":"t"})");
  EXPECT_EQ(res.status, 201);
  ASSERT_NE(Env().Triggers().GetCustomTrigger(300), nullptr);
}

TEST_F(TriggerRoutesTest, AddRefusesBodiesThatAreNoTrigger) {
  // An empty body, a cut-off object, an array, and then a wrong type for each of three fields.
  for (const char* body :
       {"", "{", "[1]", R"({"id":"x"})", R"({"name":5})", R"({"regular":"yes"})"}) {
    // The answer carries the reader's own text, whatever its wording.
    triggers::CustomTrigger t;
    Request r;
    r.body = body;
    // The expected text comes from running the same decoder on the same body, so what is tested is
    // that the route passes the message on unchanged.
    std::string want = decodeBodyInto(r, t).Text();
    // Guards the table: a body that the decoder accepts would give an empty text and prove
    // nothing.
    ASSERT_FALSE(want.empty()) << body;
    ExpectPlain(Api("POST", "/api/triggers/0", body), want, body);
  }
  EXPECT_TRUE(Env().Triggers().ListCustomTriggers().empty());
}

TEST_F(TriggerRoutesTest, RegularTriggerThatDoesNotCompile) {
  int64_t kept = AddCustom("kept");
  // Kept as raw text, so that the comparison after the refused replacement covers the whole list
  // byte for byte.
  std::string list = Api("GET", "/api/triggers/list").body;
  // The JSON escape \\. decodes to \. and the stored pattern would be speed=(0\.[0-8, with both
  // the group and the bracket left open.
  Response res = Api("POST", "/api/triggers/0",
                     R"({"id":0,"name":"slow","text":"speed=(0\\.[0-8","regular":true})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  // rfind with position 0 matches at the start or not at all, so this is a prefix test. What
  // follows "missing " is left open.
  EXPECT_EQ(res.body.rfind(R"(invalid regular expression speed=(0\.[0-8: missing ])", 0), 0u)
      << res.body;
  // A replacement is refused the same way and the old trigger stays.
  res = Api("POST", "/api/triggers/0",
            R"({"id":)" + std::to_string(kept) + R"(,"name":"x","text":"(","regular":true})");
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(Api("GET", "/api/triggers/list").body, list);
  EXPECT_EQ(Env().Triggers().GetCustomTrigger(kept)->Name, "kept");
  // The same text as a plain substring is fine.
  EXPECT_EQ(Api("POST", "/api/triggers/0", R"({"name":"plain","text":"speed=(0\\.[0-8"})").status,
            201);

  // One already stored loads, never matches, and is named once at start.
  std::string config = testing::RouteConfig();
  // Removes the closing brace so that a "triggers" key can be appended; the text added below
  // closes the object again. This relies on the configuration ending in exactly that brace.
  config.pop_back();
  config += R"(,"triggers":[{"id":150,"name":"slow","text":"speed=(0\\.[0-8","regular":true},)"
            R"({"id":151,"name":"fine","text":"speed=0\\.[0-8]","regular":true}]})";
  Rebuild({config});
  // Loading succeeds although trigger 150 cannot compile: a bad stored pattern must not stop the
  // start. Rebuild made a new environment, so the load from SetUp is repeated here.
  ASSERT_FALSE(Env().Services().LoadTriggers());
  auto slow = Env().Triggers().GetCustomTrigger(150);
  ASSERT_NE(slow, nullptr);
  // The first line is one the finished pattern would be expected to match, and the second is the
  // pattern's own text, which shows that there is no fallback to a substring search.
  for (const char* line : {"speed=0.5x", "speed=(0\\.[0-8", ""}) EXPECT_FALSE(slow->Check(line));
  EXPECT_TRUE(Env().Triggers().GetCustomTrigger(151)->Check("speed=0.5x"));
  int warned = 0;
  for (const auto& l : logs_.cap->Lines()) {
    if (l.message.find("does not compile") == std::string::npos) continue;
    warned++;
    EXPECT_EQ(l.level, 4);
    // The two reads below index the attributes, id first and name second, and std::get throws if
    // one holds another type.
    ASSERT_GE(l.attrs.size(), 2u);
    EXPECT_EQ(std::get<int64_t>(l.attrs[0].value), 150);
    EXPECT_EQ(std::get<std::string>(l.attrs[1].value), "slow");
  }
  // One line in total, although Check ran three times on the broken trigger: the warning belongs
  // to loading, not to matching.
  EXPECT_EQ(warned, 1);
}

TEST_F(TriggerRoutesTest, FailedSaveIsReportedByAddAndDelete) {
  int64_t id = AddCustom("keep", 120);
  BreakConfigSaves();
  // Saving directly, after saves were broken, yields the error text that the routes are expected
  // to repeat.
  std::string want = Env().Services().SaveConfig().Text();
  ASSERT_FALSE(want.empty());
  ExpectPlain(Api("POST", "/api/triggers/0", R"({"id":0,"name":"n"})"), want, "add");
  // The change stands in memory, as with an attachment.
  EXPECT_EQ(Env().Triggers().ListCustomTriggers().size(), 2u);
  ExpectPlain(Api("DELETE", "/api/triggers/" + std::to_string(id)), want, "delete");
  EXPECT_EQ(Env().Triggers().GetCustomTrigger(id), nullptr);
  // Ids that change nothing do not save, so they still succeed.
  EXPECT_EQ(Api("POST", "/api/triggers/0", R"({"id":1,"name":"s"})").status, 201);
  EXPECT_EQ(Api("DELETE", "/api/triggers/1").status, 204);
}

TEST_F(TriggerRoutesTest, AttachDetachAndChannels) {
  // Without streams the answer is "null" rather than an empty array, and trigger 100 need not
  // exist for it.
  EXPECT_EQ(Api("GET", "/api/triggers/100/channels").body, "null\n") << "no streams";
  int64_t a = CreateStream("a");
  int64_t b = CreateStream("b");
  int64_t trig = AddCustom("t", 100);
  std::string base = "/api/triggers/" + std::to_string(trig);

  // The second stream is used on purpose, so that the list below shows one unattached and one
  // attached entry.
  Response res = Api("POST", base + "/channels/" + std::to_string(b) + "/set");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"message\":\"Trigger set successfully\"}\n");
  // The static trigger too, on the other stream.
  EXPECT_EQ(Api("POST", "/api/triggers/1/channels/" + std::to_string(a) + "/set").status, 201);

  auto list = Json(Api("GET", base + "/channels").body);
  ASSERT_EQ(list.as_array().size(), 2u);
  // Streams come in the order they were created, which lets the checks below use index 0 for a and
  // 1 for b.
  EXPECT_EQ(list.at(0).at("id").as_int64(), a);
  EXPECT_EQ(list.at(0).at("name").as_string(), "a");
  EXPECT_FALSE(list.at(0).at("seted").as_bool());
  EXPECT_EQ(list.at(1).at("id").as_int64(), b);
  EXPECT_TRUE(list.at(1).at("seted").as_bool());
  auto statics = Json(Api("GET", "/api/triggers/1/channels").body);
  EXPECT_TRUE(statics.at(0).at("seted").as_bool());
  EXPECT_FALSE(statics.at(1).at("seted").as_bool());

  // The attachment was saved with the stream.
  auto saved = SavedConfig().at("process");
  // Without this flag the loop would pass silently if stream b were absent from the file.
  bool found = false;
  for (const auto& p : saved.as_array()) {
    if (p.at("id").as_int64() != b) continue;
    found = true;
    EXPECT_EQ(p.at("triggers").at("custom_triggers_id").at(0).as_int64(), trig);
  }
  EXPECT_TRUE(found);

  res = Api("POST", base + "/channels/" + std::to_string(b) + "/unset");
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  list = Json(Api("GET", base + "/channels").body);
  EXPECT_FALSE(list.at(1).at("seted").as_bool());
  // Detaching what is not attached changes nothing and succeeds.
  EXPECT_EQ(Api("POST", base + "/channels/" + std::to_string(a) + "/unset").status, 204);
}

TEST_F(TriggerRoutesTest, FailedSaveDuringSetIsReported) {
  // Stream and trigger are made while saves still work, so the set request is the first one to
  // meet the failure.
  int64_t s = CreateStream("s");
  AddCustom("t", 100);
  BreakConfigSaves();
  std::string want = Env().Services().SaveConfig().Text();
  ASSERT_FALSE(want.empty());
  ExpectPlain(Api("POST", "/api/triggers/100/channels/" + std::to_string(s) + "/set"), want, "set");
  // The attachment stands in memory nonetheless.
  EXPECT_TRUE(Json(Api("GET", "/api/triggers/100/channels").body).at(0).at("seted").as_bool());
  ExpectPlain(Api("POST", "/api/triggers/100/channels/" + std::to_string(s) + "/unset"), want,
              "unset");
}

TEST_F(TriggerRoutesTest, DeleteDetachesFromStreamsAndKeepsStatic) {
  int64_t s = CreateStream("s");
  int64_t trig = AddCustom("gone", 100);
  int64_t other = AddCustom("stays", 101);
  std::string chan = std::to_string(s);
  // These are ASSERTs because the detachment checked below means nothing unless all three
  // attachments were made.
  ASSERT_EQ(Api("POST", "/api/triggers/100/channels/" + chan + "/set").status, 201);
  ASSERT_EQ(Api("POST", "/api/triggers/101/channels/" + chan + "/set").status, 201);
  ASSERT_EQ(Api("POST", "/api/triggers/1/channels/" + chan + "/set").status, 201);

  Response res = Api("DELETE", "/api/triggers/" + std::to_string(trig));
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(Env().Triggers().GetCustomTrigger(trig), nullptr);
  // The deleted id can still be asked for: the stream is listed, now as not attached.
  EXPECT_FALSE(Json(Api("GET", "/api/triggers/100/channels").body).at(0).at("seted").as_bool());
  EXPECT_TRUE(Json(Api("GET", "/api/triggers/101/channels").body).at(0).at("seted").as_bool());
  auto saved = SavedConfig();
  ASSERT_EQ(saved.at("triggers").as_array().size(), 1u);
  EXPECT_EQ(saved.at("triggers").at(0).at("id").as_int64(), other);
  auto ids = saved.at("process").at(0).at("triggers").at("custom_triggers_id");
  // Of the attached ids 100, 101 and 1, just 101 remains: 100 went with its trigger, and the
  // static one is not kept in this list.
  ASSERT_EQ(ids.as_array().size(), 1u);
  EXPECT_EQ(ids.at(0).as_int64(), other);

  // Static and unknown ids: 204 and nothing removed.
  for (const char* path : {"/api/triggers/1", "/api/triggers/-3", "/api/triggers/555"}) {
    res = Api("DELETE", path);
    EXPECT_EQ(res.status, 204) << path;
  }
  EXPECT_NE(Env().Triggers().GetTrigger(1), nullptr);
  // The DELETE on id 1 must leave the attachment in place as well as the trigger.
  EXPECT_TRUE(Json(Api("GET", "/api/triggers/1/channels").body).at(0).at("seted").as_bool());
  EXPECT_NE(Env().Triggers().GetCustomTrigger(other), nullptr);
}

}  // namespace
}  // namespace transport::rest
