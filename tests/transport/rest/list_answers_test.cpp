// The list answers (streams, their states, profiles, triggers) are encoded
// once and shared by every request until something they show changes: after
// every kind of change the next answer has the bytes a fresh encode gives,
// and between changes the requests share one text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/active_triggers/active_triggers.h"
#include "route_env.h"

namespace transport::rest {
namespace {

using testing::Json;
using testing::RouteTest;
using testutil::Eventually;

// Each check asks a route for its answer and compares that with a text encoded on the spot from
// the same in-process owners, so a shared text left over from before a change shows up as a byte
// difference.
class ListAnswersTest : public RouteTest {
 protected:
  // Triggers are loaded after the base set-up, whose environment they need. A load error is fatal
  // here, so gtest skips the test body.
  void SetUp() override {
    RouteTest::SetUp();
    ASSERT_FALSE(Env().Services().LoadTriggers());
  }

  // `fresh` is the member function that encodes the expected text for `path`. `machine_api`
  // selects the credentials: an api_key header when true, the bearer login when false.
  struct ListRoute {
    const char* path;
    bool machine_api;
    std::string (ListAnswersTest::*fresh)();
  };
  // The tests pick entries by position (1 for the states, 3 for the profiles, 5 for the triggers),
  // so a new route belongs at the end.
  static std::vector<ListRoute> Routes() {
    return {{"/api/processes/", false, &ListAnswersTest::FreshStates},
            {"/api/v1/processes/status", true, &ListAnswersTest::FreshStates},
            {"/api/v1/processes/", true, &ListAnswersTest::FreshDescs},
            {"/api/profiles/", false, &ListAnswersTest::FreshProfiles},
            {"/api/v1/profiles/", true, &ListAnswersTest::FreshProfiles},
            {"/api/triggers/list", false, &ListAnswersTest::FreshTriggers}};
  }

  // The answers as they were written before they were shared: encoded anew
  // from the owners.
  template <typename Fn>
  static std::string Encode(Fn&& write) {
    // The writer appends into `out`, and the final newline is added by hand because the served
    // answers end with one and the comparison is byte for byte.
    std::string out;
    base::JsonWriter w(out);
    write(w);
    return out + "\n";
  }
  std::string FreshStates() {
    return Encode([&](base::JsonWriter& w) { Table().WriteDisplayProcessList(w); });
  }
  std::string FreshDescs() {
    return Encode([&](base::JsonWriter& w) {
      w.BeginArray();
      for (const auto& d : Table().GetProcessDesc()) d->WriteJson(w);
      w.EndArray();
    });
  }
  std::string FreshProfiles() {
    return Encode([&](base::JsonWriter& w) {
      w.BeginArray();
      for (const auto& el : Env().Profiles().GetProfileList()) {
        // Null entries are skipped, so a gap in the list adds no element to the expected array.
        if (el) el->WriteJson(w);
      }
      w.EndArray();
    });
  }
  std::string FreshTriggers() {
    return Encode([&](base::JsonWriter& w) {
      w.BeginArray();
      for (const auto& el : models::active_triggers::GetTriggersList(Env().Services())) {
        el.WriteJson(w);
      }
      w.EndArray();
    });
  }

  // The answer as the server gets it, shared text and all.
  Response Raw(const ListRoute& r) {
    Response res;
    HeaderList h = r.machine_api ? HeaderList{{"api_key", testing::kApiKey}}
                                 : HeaderList{{"Authorization", bearer_}};
    // Calls the root handler directly instead of going through a socket, since the identity of
    // `shared_body` can be compared only inside the process.
    root_->Serve(transport::testing::MakeRequest("GET", r.path, std::move(h)), res);
    return res;
  }

  // Every list answers what a fresh encode gives, right after `what`.
  void ExpectCurrent(const std::string& what) {
    // The request goes first and the fresh encode second, so the state must be at rest: a child
    // that starts or exits between the two would make the texts differ. A missing `shared_body`
    // ends this call, but the calling test goes on.
    for (const auto& r : Routes()) {
      Response res = Raw(r);
      EXPECT_EQ(res.status, 200) << r.path << " after " << what;
      EXPECT_EQ(res.Header("Content-Type"), "application/json") << r.path;
      ASSERT_TRUE(res.shared_body) << r.path;
      EXPECT_EQ(*res.shared_body + res.body, (this->*r.fresh)()) << r.path << " after " << what;
    }
  }

  // `name` goes into the JSON unescaped, so it must hold no quotes or backslashes.
  int64_t CreateStream(const std::string& name, int64_t profile) {
    Response res =
        Api("POST", "/api/processes/",
            R"({"name":")" + name + R"(","group":"g","profile":)" + std::to_string(profile) + "}");
    EXPECT_EQ(res.status, 201) << res.body;
    return Json(res.body).at("id").as_int64();
  }
};

TEST_F(ListAnswersTest, EveryChangeIsInTheNextAnswerWithTheBytesOfAFreshEncode) {
  ExpectCurrent("nothing");
  int64_t p1 = AddProfile("first");
  ExpectCurrent("a profile added in the store");
  int64_t a = CreateStream("a", p1);
  int64_t b = CreateStream("b", p1);
  ExpectCurrent("two streams added");

  struct Step {
    const char* what;
    const char* method;
    std::string path;
    std::string body;
    int status;
  };
  std::string sa = std::to_string(a), sb = std::to_string(b);
  // The steps build on each other: the copy and the trigger steps use stream `a`, so its deletion
  // comes last.
  std::vector<Step> steps = {
      {"a rename", "PUT", "/api/processes/" + sb,
       R"({"name":"b2","profile":)" + std::to_string(p1) + "}", 200},
      {"a copy", "POST", "/api/processes/" + sa + "/copy", "", 201},
      {"a profile added", "POST", "/api/profiles/",
       R"({"name":"second","command":"ffmpeg -i x -f null -"})", 201},
      {"a custom trigger added", "POST", "/api/triggers/0",
       R"({"name":"drop","text":"drop","regular":false})", 201},
      {"a static trigger attached", "POST", "/api/triggers/1/channels/" + sa + "/set", "", 201},
      {"the trigger detached", "POST", "/api/triggers/1/channels/" + sa + "/unset", "", 204},
      {"a stream deleted", "DELETE", "/api/processes/" + sa, "", 204},
  };
  for (const auto& s : steps) {
    Response res = Api(s.method, s.path, s.body);
    EXPECT_EQ(res.status, s.status) << s.what << ": " << res.body;
    ExpectCurrent(s.what);
  }
  // A profile deleted, with the custom trigger: its streams lose it.
  int64_t last_profile = Json(*Raw(Routes()[3]).shared_body).as_array().back().at("id").as_int64();
  EXPECT_EQ(Api("DELETE", "/api/profiles/" + std::to_string(last_profile)).status, 204);
  ExpectCurrent("a profile deleted");
  auto triggers = Json(*Raw(Routes()[5]).shared_body);
  // Takes the first entry as the custom trigger, so this relies on the list putting it ahead of
  // the static ones.
  int64_t custom = triggers.as_array().front().at("id").as_int64();
  EXPECT_EQ(Api("DELETE", "/api/triggers/" + std::to_string(custom)).status, 204);
  ExpectCurrent("a custom trigger deleted");
}

TEST_F(ListAnswersTest, RequestsShareOneTextUntilAChangeAndSeeAStartAtOnce) {
  int64_t p = AddProfile("cam");
  int64_t id = CreateStream("cam", p);
  // Compares the pointers, not the texts: an equal text encoded a second time would sit at another
  // address and fail.
  for (const auto& r : Routes()) {
    auto first = Raw(r).shared_body;
    EXPECT_EQ(Raw(r).shared_body, first) << r.path << ": encoded again with nothing changed";
  }
  // A copy, because the vector returned by `Routes()` is gone at the end of this statement and a
  // reference into it would dangle.
  const ListRoute status = Routes()[1];
  auto before = Raw(status).shared_body;
  // The start is in the very next answer: active at once, its pid once
  // the child runs, with nothing else waited for.
  ASSERT_EQ(Api("POST", "/api/processes/" + std::to_string(id) + "/start").status, 200);
  auto after = Raw(status).shared_body;
  EXPECT_NE(after, before);
  EXPECT_TRUE(Json(*after).as_array().front().at("is_active").as_bool());
  // Each poll sends a new request, so the pid has to reach the shared text too. `is_object` is
  // tested first because `state` is null without a child, and looking up `pid` in null would
  // throw.
  ASSERT_TRUE(Eventually([&] {
    auto list = Json(*Raw(status).shared_body);
    const auto& state = list.as_array().front().at("state");
    return state.is_object() && state.at("pid").as_int64() > 0;
  }));
  ASSERT_EQ(Api("POST", "/api/processes/" + std::to_string(id) + "/stop").status, 200);
  auto stopped = Json(*Raw(status).shared_body);
  EXPECT_FALSE(stopped.as_array().front().at("is_active").as_bool());
  // `is_active` is false right after the stop, but `state` may stay until the child is gone.
  // Waiting for null lets the closing comparison run on lists that no longer change.
  ASSERT_TRUE(Eventually(
      [&] { return Json(*Raw(status).shared_body).as_array().front().at("state").is_null(); }));
  ExpectCurrent("a start and a stop");
}

}  // namespace
}  // namespace transport::rest
