#include "transport/rest/profiles.h"

#include <gtest/gtest.h>

#include "route_env.h"

namespace transport::rest {
namespace {

using testing::Json;
using testing::RouteTest;

constexpr const char* kNameTaken =
    R"({"type":"about:blank","title":"Bad Request","status":400,"detail":"validation failed",)"
    R"("fields":{"name":"profile with this name already exists"}})"
    "\n";

class ProfileRoutesTest : public RouteTest {
 protected:
  // The ids of the list, in list order.
  std::vector<int64_t> Ids(bool v1 = false) {
    Response res = v1 ? V1("GET", "/api/v1/profiles/") : Api("GET", "/api/profiles/");
    EXPECT_EQ(res.status, 200);
    auto list = Json(res.body);
    std::vector<int64_t> out;
    for (const auto& el : list.as_array()) out.push_back(el.at("id").as_int64());
    return out;
  }
  // Both APIs answer a request the same way.
  void Both(const std::string& method, const std::string& path, const std::string& body, int status,
            const std::string& want) {
    Response a = Api(method, "/api/profiles" + path, body);
    Response b = V1(method, "/api/v1/profiles" + path, body);
    for (const Response* r : {&a, &b}) {
      EXPECT_EQ(r->status, status) << method << " " << path << " " << body;
      EXPECT_EQ(r->body, want) << method << " " << path << " " << body;
    }
  }
};

TEST_F(ProfileRoutesTest, ReadsAndRefusals) {
  std::string bad_id =
      R"({"type":"about:blank","title":"Bad Request","status":400,"detail":"invalid id"})"
      "\n";
  std::string bad_body =
      R"({"type":"about:blank","title":"Bad Request","status":400,"detail":"Failed to parse JSON data"})"
      "\n";
  std::string missing =
      R"({"type":"about:blank","title":"Bad Request","status":400,"detail":"validation failed",)"
      R"("fields":{"command":"command is required","name":"name is required"}})"
      "\n";
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "/", "", 200, "[]\n"},
      {"GET", "", "", 200, "[]\n"},
      {"GET", "/999", "", 200, "null\n"},
      {"GET", "/x", "", 400, bad_id},
      {"PUT", "/x", R"({"name":"n","command":"c"})", 400, bad_id},
      {"DELETE", "/x", "", 400, bad_id},
      {"DELETE", "/999", "", 204, ""},
      {"POST", "/", "", 400, bad_body},
      {"POST", "/", R"({"name":["n"]})", 400, bad_body},
      {"POST", "/", "{}", 400, missing},
      {"PUT", "/3", "{}", 400, missing},
      {"POST", "/", R"({"name":"","command":"c"})", 400,
       R"({"type":"about:blank","title":"Bad Request","status":400,"detail":"validation failed",)"
       R"("fields":{"name":"name is required"}})"
       "\n"},
  };
  for (const Case& c : cases) Both(c.method, c.path, c.body, c.status, c.want);
  EXPECT_TRUE(Env().Profiles().GetProfileList().empty());
  EXPECT_EQ(Api("GET", "/api/profiles/").Header("Content-Type"), "application/json");
}

TEST_F(ProfileRoutesTest, CreateReadAndTakenNames) {
  Response res =
      Api("POST", "/api/profiles/", R"({"name":"Main HD","command":"ffmpeg -i {in} out"})");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "");
  res = V1("POST", "/api/v1/profiles/", R"({"name":"Second","command":"ffmpeg -i a b"})");
  EXPECT_EQ(res.status, 201);
  auto ids = Ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(Ids(true), ids);

  // The read has no id; the list pairs each profile with its id.
  auto one = Json(Api("GET", "/api/profiles/" + std::to_string(ids[0])).body);
  EXPECT_FALSE(one.as_object().contains("id"));
  EXPECT_EQ(one.at("name").as_string(), "Main HD");
  EXPECT_EQ(one.at("command").as_string(), "ffmpeg -i {in} out");
  auto list = Json(V1("GET", "/api/v1/profiles/").body);
  EXPECT_EQ(list.at(0).at("profile"), one);

  // Names are compared trimmed and without regard to case.
  for (const char* body :
       {R"({"name":"  main hd ","command":"c"})", R"({"name":"SECOND","command":"c"})"}) {
    Both("POST", "/", body, 400, kNameTaken);
  }
  // Renaming one profile to the other's name is refused too.
  Both("PUT", "/" + std::to_string(ids[1]), R"({"name":"main hd","command":"c"})", 400, kNameTaken);
  EXPECT_EQ(Ids(), ids);
}

TEST_F(ProfileRoutesTest, UpdateMovesToANewIdAndRestartsItsStreamsUnlessUnchanged) {
  int64_t id = AddProfile("cam profile");
  int64_t other = AddProfile("other");
  auto stream = std::make_shared<ffrule::ffprocess::ProcDesc>();
  stream->Name = "cam";
  stream->Profile = id;
  stream->RestartTime = -1;
  ASSERT_FALSE(Table().AddProcess(stream).err);

  // A save of the stored profile keeps it and its inactive stream as they are.
  std::string sid = std::to_string(id);
  Response res = Api(
      "PUT", "/api/profiles/" + sid,
      R"({"name":"cam profile","command":"ffmpeg -nostdin -re -f lavfi -i testsrc=size=160x120:rate=10 -f null -"})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "");
  EXPECT_NE(Api("GET", "/api/profiles/" + sid).body, "null\n");
  EXPECT_FALSE(Table().GetProcess(stream->Id)->IsActive);

  // The unchanged name of the same profile is no conflict for a change.
  res = Api(
      "PUT", "/api/profiles/" + sid,
      R"({"name":"cam profile","command":"ffmpeg -nostdin -re -f lavfi -i testsrc=size=160x120:rate=12 -f null -"})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(Api("GET", "/api/profiles/" + sid).body, "null\n");
  auto ids = Ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], other);
  int64_t moved = ids[1];
  EXPECT_GT(moved, other);
  // The stream follows the profile and is started, though it was inactive.
  auto desc = Table().GetProcess(stream->Id);
  EXPECT_EQ(desc->Profile, moved);
  EXPECT_TRUE(desc->IsActive);

  // Ids of 0 and below, and unknown ids, create.
  EXPECT_EQ(V1("PUT", "/api/v1/profiles/0", R"({"name":"zero","command":"c"})").status, 200);
  EXPECT_EQ(Api("PUT", "/api/profiles/-4", R"({"name":"minus","command":"c"})").status, 200);
  EXPECT_EQ(Api("PUT", "/api/profiles/777", R"({"name":"unknown","command":"c"})").status, 200);
  EXPECT_EQ(Ids().size(), 5u);

  // A deleted profile leaves its streams stopped, inactive and without one.
  res = Api("DELETE", "/api/profiles/" + std::to_string(moved));
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  desc = Table().GetProcess(stream->Id);  // a copy: read it again
  EXPECT_EQ(desc->Profile, 0);
  EXPECT_FALSE(desc->IsActive);
  EXPECT_EQ(Ids().size(), 4u);
}

TEST_F(ProfileRoutesTest, FailedSaves) {
  int64_t id = AddProfile("p");
  BreakConfigSaves();
  Response res = Api("POST", "/api/profiles/", R"({"name":"n","command":"c"})");
  EXPECT_EQ(res.status, 500);
  std::string detail(Json(res.body).at("detail").as_string());
  EXPECT_EQ(detail.rfind("mkdir ", 0), 0u) << detail;
  EXPECT_EQ(Ids().size(), 2u);  // the change stays in memory
  // A failed delete answers the fixed text, whatever the cause.
  Both(
      "DELETE", "/" + std::to_string(id), "", 500,
      R"({"type":"about:blank","title":"Internal Server Error","status":500,"detail":"Internal Server Error: DB connection"})"
      "\n");
}

}  // namespace
}  // namespace transport::rest
