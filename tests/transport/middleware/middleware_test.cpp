#include "transport/middleware/middleware.h"

#include <gtest/gtest.h>

#include "../test_util.h"
#include "transport/middleware/jwt.h"

namespace transport::middleware {
namespace {

using testing::MakeRequest;

// The result of one check: reached turns true only when the wrapped handler ran, and res is
// whatever the check or that handler wrote.
struct Outcome {
  bool reached = false;
  Response res;
};

class ChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The signing key has to be set first, because the login key that signs the token is derived
    // from the credentials. The error of GenerateJWT is dropped, so a failure here would surface
    // only in the tests that use the token.
    creds.SetTokenSigningKey("signing-key-for-tests");
    token = GenerateJWT(LoginTokenKey(creds), "admin").value;
  }
  // Runs the check bound to the fixture's credentials.
  Outcome RunCheck(Handler (*check)(const config::Credentials&, Handler), const Request& req) {
    Outcome o;
    // The wrapped handler sets the flag and the body "next" in one expression, so a passed request
    // can be told from a refused one by either.
    check(creds, [&](const Request&, Response& r) { o.reached = true, r.body = "next"; })(req,
                                                                                          o.res);
    return o;
  }
  config::Credentials creds;
  std::string token;
};

TEST_F(ChecksTest, LoginTokenAfterExactlyOneBearer) {
  struct Case {
    std::string authorization;
    bool pass;
  } cases[] = {
      {"Bearer " + token, true},
      {"xyzBearer " + token, true},  // what stands before "Bearer " is ignored
      {"Token " + token, false},
      {"Bearer Bearer " + token, false},
      {"bearer " + token, false},
      {"Bearer " + token + "x", false},
      {"Bearer ", false},
      {"", false},
  };
  // A second "Bearer " is refused even with a valid token behind it, and the scheme word is
  // case-sensitive.
  for (const Case& c : cases) {
    Outcome o = RunCheck(AuthMiddleware, MakeRequest("GET", "/api/processes/",
                                                     {{"Authorization", c.authorization}}));
    EXPECT_EQ(o.reached, c.pass) << c.authorization;
    if (!c.pass) {
      EXPECT_EQ(o.res.status, 401);
      EXPECT_EQ(o.res.body, "Unauthorized\n");
      EXPECT_EQ(o.res.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(o.res.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(ChecksTest, ApiKey) {
  auto run = [this](HeaderList h) {
    return RunCheck(ApiTokenMiddleware, MakeRequest("GET", "/api/v1/x", std::move(h)));
  };
  // No key set: 500 whatever the request carries.
  for (HeaderList h :
       {HeaderList{}, HeaderList{{"api_key", ""}}, HeaderList{{"Authorization", "Bearer "}}}) {
    // An empty api_key header or an empty bearer value would equal an unset key if the two were
    // compared, so the missing key has to be noticed before any comparison.
    Outcome o = run(h);
    EXPECT_FALSE(o.reached);
    EXPECT_EQ(o.res.status, 500);
    EXPECT_EQ(o.res.body, "API key is not set\n");
  }
  creds.SetCurrentAPIKey("k3y");
  // A wrong bearer value does not end the check: a correct api_key header still lets the request
  // in. Header names match in any case but the key itself does not, and unlike the login check,
  // text before "Bearer " is not ignored.
  struct Case {
    HeaderList headers;
    bool pass;
  } cases[] = {
      {{{"Authorization", "Bearer k3y"}}, true},
      {{{"API_KEY", "k3y"}}, true},
      {{{"Authorization", "Bearer wrong"}, {"api_key", "k3y"}}, true},
      {{{"Authorization", "k3y"}}, false},
      {{{"Authorization", "xBearer k3y"}}, false},
      {{{"Authorization", "Bearer k3y "}}, false},
      {{{"api_key", "K3Y"}}, false},
      {{{"X-API-Key", "k3y"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.headers);
    EXPECT_EQ(o.reached, c.pass) << (c.headers.empty() ? "" : c.headers[0].second);
    if (!c.pass) {
      EXPECT_EQ(o.res.body, "Unauthorized\n");
    }
  }
}

TEST_F(ChecksTest, WebSocketCredentials) {
  testing::LogGuard logs;
  creds.SetCurrentAPIKey("k3y");
  // An empty X-API-Key header or an empty token parameter counts as no credential at all, not as a
  // wrong one, which is why those rows expect the "No credentials provided" answer.
  struct Case {
    HeaderList headers;
    std::string uri;
    bool pass;
    const char* body;
    const char* log;
  } cases[] = {
      {{{"X-API-Key", "k3y"}}, "/ws", true, "next", nullptr},
      {{}, "/ws?token=" + token, true, "next", nullptr},
      // The header is tested first and decides.
      {{{"X-API-Key", "wrong"}},
       "/ws?token=" + token,
       false,
       "Unauthorized: Invalid API key\n",
       "Invalid API key"},
      {{}, "/ws?token=abc.def.ghi", false, "Unauthorized: Invalid JWT\n", "Invalid JWT token"},
      {{},
       "/ws?token=",
       false,
       "Unauthorized: No credentials provided\n",
       "No credentials provided for WebSocket connection"},
      {{{"X-API-Key", ""}},
       "/ws",
       false,
       "Unauthorized: No credentials provided\n",
       "No credentials provided for WebSocket connection"},
  };
  for (const Case& c : cases) {
    // One log capture serves all cases and its lines pile up, so the count taken here is the index
    // of the first line this case adds.
    int before = static_cast<int>(logs.cap->Lines().size());
    Outcome o = RunCheck(WsAuthMiddleware, MakeRequest("GET", c.uri, c.headers));
    EXPECT_EQ(o.reached, c.pass) << c.uri;
    EXPECT_EQ(o.res.body, c.body) << c.uri;
    if (!c.pass) {
      EXPECT_EQ(o.res.status, 401);
    }
    auto lines = logs.cap->Lines();
    ASSERT_GE(lines.size(), static_cast<size_t>(before + 1));
    EXPECT_EQ(lines[before].message, "New WebSocket connection attempt");
    if (c.log) {
      // A refusal adds exactly two lines, the connection attempt and its reason. For accepted
      // cases only the first line is checked.
      ASSERT_EQ(lines.size(), static_cast<size_t>(before + 2)) << c.uri;
      EXPECT_EQ(lines.back().message, c.log);
      EXPECT_EQ(lines.back().level, 8);
    }
  }
  // Neither the presented key nor the token reaches a log line.
  for (const auto& l : logs.cap->Lines()) {
    for (const auto& a : l.attrs) {
      // Attributes that hold no string become empty text, so only string values are searched.
      std::string text =
          std::holds_alternative<std::string>(a.value) ? std::get<std::string>(a.value) : "";
      EXPECT_EQ(text.find("abc.def"), std::string::npos);
      EXPECT_EQ(text.find("wrong"), std::string::npos);
    }
  }
  // With no key set every presented key is refused.
  creds.SetCurrentAPIKey("");
  Outcome o = RunCheck(WsAuthMiddleware, MakeRequest("GET", "/ws", {{"X-API-Key", "k3y"}}));
  EXPECT_FALSE(o.reached);
  EXPECT_EQ(o.res.body, "Unauthorized: Invalid API key\n");
}

TEST_F(ChecksTest, ChecksReadTheCredentialsAsTheyAreNow) {
  creds.SetCurrentAPIKey("first");
  // Both handlers are built once, before the credentials change, so the later calls pass only if a
  // check looks up the secrets on each request.
  Handler api = ApiTokenMiddleware(creds, [](const Request&, Response& r) { r.body = "next"; });
  Handler login = AuthMiddleware(creds, [](const Request&, Response& r) { r.body = "next"; });
  auto call = [](const Handler& h, HeaderList headers) {
    Response res;
    h(MakeRequest("GET", "/api/x", std::move(headers)), res);
    return res.body;
  };
  EXPECT_EQ(call(api, {{"api_key", "first"}}), "next");
  EXPECT_EQ(call(login, {{"Authorization", "Bearer " + token}}), "next");
  // A replaced key and signing key hold for the next request through the
  // same handlers: old credentials are refused, new ones pass.
  config::CheckSecrets next = creds.Get();
  next.api_key = "second";
  next.token_signing_key = "another-signing-key";
  creds.Set(next);
  EXPECT_EQ(call(api, {{"api_key", "first"}}), "Unauthorized\n");
  EXPECT_EQ(call(api, {{"api_key", "second"}}), "next");
  EXPECT_EQ(call(login, {{"Authorization", "Bearer " + token}}), "Unauthorized\n");
  // The login key depends on the signing key, so it must be derived again after the change for the
  // new token to pass.
  std::string fresh = GenerateJWT(LoginTokenKey(creds), "admin").value;
  EXPECT_EQ(call(login, {{"Authorization", "Bearer " + fresh}}), "next");
}

TEST_F(ChecksTest, FilesSwitch) {
  // Listing is off until it is switched on, and the refusal is 403 rather than the 401 of the
  // credential checks.
  Outcome o = RunCheck(FilesMiddleware, MakeRequest("GET", "/api/files/"));
  EXPECT_FALSE(o.reached);
  EXPECT_EQ(o.res.status, 403);
  EXPECT_EQ(o.res.body, "Unauthorized: Directory listing is disabled\n");
  creds.SetCurrentDirectoryShow(true);
  EXPECT_TRUE(RunCheck(FilesMiddleware, MakeRequest("GET", "/api/files/")).reached);
}

}  // namespace
}  // namespace transport::middleware
