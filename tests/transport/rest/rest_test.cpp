/*
 * Checks the whole service router from outside: logging in, the checks in front of each group of
 * routes, and where each route runs. The fixture builds a fresh service tree for each test and
 * hands requests to its router through Call. The credentials behind checks() are shared by test
 * and router, so a test changes them either directly with the setters or by editing the locked
 * configuration and calling SaveConfig, and the next request shows the effect. Login works only
 * while the login is the one in kConfig.
 */
#include "transport/rest/rest.h"

#include <gtest/gtest.h>

#include "../service_tree.h"
#include "../test_util.h"
#include "base/base64.h"
#include "transport/middleware/jwt.h"
#include "transport/transport.h"

namespace transport::rest {
namespace {

using transport::testing::AllHeaders;
using transport::testing::Call;

// Takes the pair unsplit, so that a test can also send malformed ones, such as "admin" without a
// colon.
std::string Basic(std::string_view user_pass) { return "Basic " + base::Base64Encode(user_pass); }

// Holds a login and a signing key but no API key. Login and several tests repeat the user and
// password literally, so a change here has to be made there too.
constexpr const char* kConfig =
    R"({"user":"admin","password":"s3cret","token_signing_key":"signing-key-for-tests"})";

// The request log's writer captures this fixture and appends to log_lines, so the tree must end
// before that vector does. TearDown sees to it, and the member order (log_lines before tree) gives
// the same result on destruction.
class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HandlerOptions o;
    o.log.writer = [this](std::string_view l) { log_lines.emplace_back(l); };
    // The body "shell" marks a request that passed the checks in front of it and then matched no
    // route. The status stays at the default 200, so tests tell this case apart by the body.
    o.not_found = [](const Request&, Response& res) { res.body = "shell"; };
    tree = std::make_unique<transport::testing::ServiceTree>(testutil::ServiceEnvOptions{kConfig},
                                                             std::move(o));
    // Borrowed from the tree: valid only until TearDown resets it.
    root = tree->root.get();
    // No API key until a test sets one.
    checks().SetCurrentAPIKey("");
  }
  void TearDown() override { tree.reset(); }
  // The same object the router consults, not a copy, so a setter called between two requests
  // counts for the second.
  config::Credentials& checks() { return tree->Checks(); }
  // Returns the bare token; callers put "Bearer " in front. A refused login is reported but does
  // not stop the test, and the error body is then returned in place of a token.
  std::string Login() {
    Response res = Call(*root, "POST", "/api/auth", {{"Authorization", Basic("admin:s3cret")}});
    EXPECT_EQ(res.status, 200);
    return res.body;
  }

  transport::testing::LogGuard logs;
  // One entry for each request, in order, so a test can index it by the number of calls it has
  // made.
  std::vector<std::string> log_lines;
  std::unique_ptr<transport::testing::ServiceTree> tree;
  Router* root = nullptr;
};

// The login route answers a refusal with this JSON, while the checks in front of the other routes
// answer the plain text "Unauthorized\n". Comparing bodies therefore also shows which of the two
// refused.
constexpr const char* kUnauthorizedProblem =
    R"({"type":"about:blank","title":"Unauthorized","status":401,"detail":"Unauthorized"})"
    "\n";

TEST_F(RestTest, LoginAnswersTokenAsPlainText) {
  Response res = Call(*root, "POST", "/api/auth", {{"Authorization", Basic("admin:s3cret")}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  // Two dots separate the three parts of a JWT: header, payload and signature.
  EXPECT_EQ(std::count(res.body.begin(), res.body.end(), '.'), 2);
  EXPECT_EQ(res.body.find('\n'), std::string::npos);
  // The key comes from LoginTokenKey rather than straight from the configured signing key, because
  // a token is also bound to the login it was issued under.
  auto [claims, err] = middleware::validateJWT(middleware::LoginTokenKey(checks()), res.body);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(claims.Username, "admin");
  // The trailing slash reaches the same route.
  EXPECT_EQ(Call(*root, "POST", "/api/auth/", {{"Authorization", Basic("admin:s3cret")}}).status,
            200);
  // No token reaches the request log.
  ASSERT_EQ(log_lines.size(), 2u);
  // Entry 0 belongs to the first login, whose token is in res.
  EXPECT_EQ(log_lines[0].find(res.body), std::string::npos);
  EXPECT_NE(log_lines[0].find("\"POST http://example.test/api/auth HTTP/1.1\""), std::string::npos);
}

TEST_F(RestTest, LoginRefusals) {
  // In turn: wrong password, user name in another case, trailing space, no colon, both parts
  // empty, password empty.
  const char* refused[] = {"admin:wrong", "Admin:s3cret", "admin:s3cret ", "admin", ":", "admin:"};
  for (const char* creds : refused) {
    Response res = Call(*root, "POST", "/api/auth", {{"Authorization", Basic(creds)}});
    EXPECT_EQ(res.status, 401) << creds;
    EXPECT_EQ(res.body, kUnauthorizedProblem) << creds;
    EXPECT_EQ(res.Header("Content-Type"), "application/problem+json");
  }
  // No header at all, another scheme, and text that is not base64 must look the same to the client
  // as a wrong password.
  for (HeaderList h : {HeaderList{}, HeaderList{{"Authorization", "Bearer x"}},
                       HeaderList{{"Authorization", "Basic !!!"}}}) {
    EXPECT_EQ(Call(*root, "POST", "/api/auth", h).body, kUnauthorizedProblem);
  }
  // A password holding ":" is kept whole.
  checks().SetLoginCredentials("admin", "a:b");
  // Only the first colon separates: "admin:a:b" gives the user "admin" and the password "a:b".
  EXPECT_EQ(Call(*root, "POST", "/api/auth", {{"Authorization", Basic("admin:a:b")}}).status, 200);
  // No login configured: everything is refused, empty credentials included.
  checks().SetLoginCredentials("", "");
  EXPECT_EQ(Call(*root, "POST", "/api/auth", {{"Authorization", Basic(":")}}).status, 401);
  checks().SetLoginCredentials("admin", "");
  // Here the sent pair equals the configured one, so a plain comparison would let it in; an empty
  // password has to be refused as such.
  EXPECT_EQ(Call(*root, "POST", "/api/auth", {{"Authorization", Basic("admin:")}}).status, 401);
  // Signing impossible without a key.
  checks().SetLoginCredentials("admin", "s3cret");
  checks().SetTokenSigningKey("");
  Response res = Call(*root, "POST", "/api/auth", {{"Authorization", Basic("admin:s3cret")}});
  // 500 and not 401: the credentials are right, and the failure comes only when the token is
  // signed.
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find(R"("detail":"Error on token generation")"), std::string::npos);
  // No secret reaches any log record.
  for (const auto& l : logs.cap->Lines()) {
    for (const auto& a : l.attrs) {
      if (auto* s = std::get_if<std::string>(&a.value)) {
        EXPECT_EQ(s->find("s3cret"), std::string::npos);
      }
    }
  }
}

TEST_F(RestTest, TreeChecks) {
  std::string bearer = "Bearer " + Login();
  checks().SetCurrentAPIKey("k3y");
  // An unknown path below a guarded prefix answers 401 without credentials and "shell" with them,
  // so the check comes before the not-found answer. A 405 on a guarded path likewise shows that
  // the credentials were accepted and only the method is wrong. The last row sends a valid login
  // token to the machine API, which wants the API key instead.
  struct Case {
    const char* method;
    const char* uri;
    HeaderList headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/auth", {}, 405, ""},
      {"GET", "/api/nothing", {}, 200, "shell"},
      {"GET", "/", {}, 200, "shell"},
      {"GET", "/api/processes/7/nothing", {}, 401, "Unauthorized\n"},
      {"GET", "/api/processes/7/nothing", {{"Authorization", bearer}}, 200, "shell"},
      {"GET", "/api/processes/", {{"Authorization", "Token x"}}, 401, "Unauthorized\n"},
      {"GET", "/api/settings/dashboard/hide", {}, 401, "Unauthorized\n"},
      {"GET", "/api/triggers/list", {}, 401, "Unauthorized\n"},
      {"GET", "/api/files/", {}, 401, "Unauthorized\n"},
      {"GET",
       "/api/files/",
       {{"Authorization", bearer}},
       403,
       "Unauthorized: Directory listing is disabled\n"},
      {"GET",
       "/api/files/download/tmp/?token=t",
       {},
       403,
       "Unauthorized: Directory listing is disabled\n"},
      {"GET", "/api/v1/nothing", {}, 401, "Unauthorized\n"},
      {"GET", "/api/v1/nothing", {{"api_key", "k3y"}}, 200, "shell"},
      // The child side's routes take the key as a bearer token too.
      {"GET", "/api/v1/zonds/processes/", {{"Authorization", "Bearer k3y"}}, 405, ""},
      {"GET", "/api/v1/system/nothing", {{"Authorization", bearer}}, 401, "Unauthorized\n"},
  };
  for (const Case& c : cases) {
    Response res = Call(*root, c.method, c.uri, c.headers);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.uri;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.uri;
  }
  // Comparing the full list of values also catches a second Allow header.
  EXPECT_EQ(AllHeaders(Call(*root, "GET", "/api/auth"), "Allow"),
            (std::vector<std::string>{"POST"}));

  // Showing directories lifts only the 403: the download path now falls through to "shell", while
  // the file list still asks for a token.
  checks().SetCurrentDirectoryShow(true);
  EXPECT_EQ(Call(*root, "GET", "/api/files/download/tmp/?token=t").body, "shell");
  EXPECT_EQ(Call(*root, "GET", "/api/files/").status, 401);

  checks().SetCurrentAPIKey("");
  Response res = Call(*root, "GET", "/api/v1/system/nothing", {{"api_key", "k3y"}});
  // A missing key on the server is reported as its own error, even though the request carries one.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "API key is not set\n");
  checks().SetCurrentAPIKey("new");
  EXPECT_EQ(Call(*root, "GET", "/api/v1/system/nothing", {{"api_key", "new"}}).body, "shell");
}

// The checks take what a save of the configuration hands them: a key set in
// the configuration works from the next request after the save, and the
// old one no longer does.
TEST_F(RestTest, SavedSettingsReachTheChecks) {
  {
    // The block ends the hold on the store before SaveConfig runs.
    auto cfg = tree->env.Store().Lock();
    cfg->api_key = "";
    cfg->directory_show = false;
  }
  ASSERT_FALSE(tree->env.Services().SaveConfig());
  EXPECT_EQ(Call(*root, "GET", "/api/v1/system/nothing", {{"api_key", "k3y"}}).body,
            "API key is not set\n");
  // The save also hands over the login, which is unchanged here, so logging in still works.
  std::string bearer = "Bearer " + Login();
  EXPECT_EQ(Call(*root, "GET", "/api/files/", {{"Authorization", bearer}}).status, 403);

  {
    auto cfg = tree->env.Store().Lock();
    cfg->api_key = "k3y";
    cfg->directory_show = true;
  }
  ASSERT_FALSE(tree->env.Services().SaveConfig());
  EXPECT_EQ(Call(*root, "GET", "/api/v1/system/nothing", {{"api_key", "k3y"}}).body, "shell");
  EXPECT_EQ(Call(*root, "GET", "/api/files/", {{"Authorization", bearer}}).body, "shell");

  // The temporary returned by Lock lives until the end of this statement, so no extra block is
  // needed before the save.
  tree->env.Store().Lock()->api_key = "renewed";
  ASSERT_FALSE(tree->env.Services().SaveConfig());
  EXPECT_EQ(Call(*root, "GET", "/api/v1/system/nothing", {{"api_key", "k3y"}}).status, 401);
  EXPECT_EQ(Call(*root, "GET", "/api/v1/system/nothing", {{"api_key", "renewed"}}).body, "shell");
}

TEST_F(RestTest, DefaultNotFoundIsEmpty404AndPreflightIsLogged) {
  HandlerOptions o;
  o.log.writer = [this](std::string_view l) { log_lines.emplace_back(l); };
  // A second router over the same services and checks, this time without a not_found handler. Both
  // routers log to log_lines, but only this one gets requests here, hence the two entries expected
  // below.
  auto plain = SetHandlers(tree->env.Services(), checks(), tree->hub, std::move(o));
  Response res = Call(*plain, "GET", "/streams");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "");
  // These two headers make it a CORS preflight. Browsers send it without credentials, so it has to
  // be answered ahead of the key check.
  res = Call(*plain, "OPTIONS", "/api/v1/system/nothing",
             {{"Origin", "http://ui.test"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(res.status, 200);  // no API key set, yet no 500: the check never ran
  ASSERT_EQ(log_lines.size(), 2u);
  // The match stops before the duration, which differs from run to run.
  EXPECT_NE(log_lines[1].find("\"OPTIONS http://example.test/api/v1/system/nothing HTTP/1.1\" from "
                              "192.0.2.7:40000 - 200 0B in "),
            std::string::npos)
      << log_lines[1];
}

// Where the service's routes run: only the reads of memory on the loop; every
// route that saves the configuration, queues a stream action or touches the
// database on the pool, where waiting holds up no loop.
TEST_F(RestTest, OnlyMemoryReadsRunOnTheLoop) {
  // The ids in the paths need not exist: the paths are only resolved to a route, and no request is
  // sent.
  struct Case {
    const char* method;
    const char* path;
    RunOn want;
  } cases[] = {
      {"POST", "/api/auth", RunOn::Loop},
      {"GET", "/ws", RunOn::Loop},
      {"GET", "/api/processes/", RunOn::Loop},
      {"GET", "/api/processes/7", RunOn::Loop},
      {"GET", "/api/v1/processes/", RunOn::Loop},
      {"GET", "/api/v1/processes/status", RunOn::Loop},
      {"GET", "/api/v1/processes/7", RunOn::Loop},
      {"GET", "/api/v1/processes/7/status", RunOn::Loop},
      {"GET", "/api/profiles/", RunOn::Loop},
      {"GET", "/api/profiles/3", RunOn::Loop},
      {"GET", "/api/v1/profiles/", RunOn::Loop},
      {"GET", "/api/triggers/list", RunOn::Loop},
      {"GET", "/api/triggers/100", RunOn::Loop},
      {"GET", "/api/triggers/100/channels", RunOn::Loop},
      {"GET", "/api/v1/system/version", RunOn::Loop},
      // Configuration saves.
      {"POST", "/api/processes/", RunOn::Pool},
      {"PUT", "/api/processes/7", RunOn::Pool},
      {"DELETE", "/api/processes/7", RunOn::Pool},
      {"POST", "/api/processes/7/copy", RunOn::Pool},
      {"POST", "/api/processes/7/start", RunOn::Pool},
      {"POST", "/api/processes/7/stop", RunOn::Pool},
      {"POST", "/api/v1/processes/", RunOn::Pool},
      {"PUT", "/api/v1/processes/7", RunOn::Pool},
      {"DELETE", "/api/v1/processes/7", RunOn::Pool},
      {"POST", "/api/v1/processes/7/start", RunOn::Pool},
      {"POST", "/api/v1/processes/7/stop", RunOn::Pool},
      {"POST", "/api/profiles/", RunOn::Pool},
      {"PUT", "/api/profiles/3", RunOn::Pool},
      {"DELETE", "/api/v1/profiles/3", RunOn::Pool},
      {"POST", "/api/triggers/100", RunOn::Pool},
      {"DELETE", "/api/triggers/100", RunOn::Pool},
      {"POST", "/api/triggers/100/channels/7/set", RunOn::Pool},
      {"POST", "/api/triggers/100/channels/7/unset", RunOn::Pool},
      {"GET", "/api/settings/", RunOn::Pool},
      {"POST", "/api/settings/", RunOn::Pool},
      {"POST", "/api/settings/api_key", RunOn::Pool},
      {"POST", "/api/settings/stream_table", RunOn::Pool},
      {"POST", "/api/settings/dashboard/hide", RunOn::Pool},
      {"POST", "/api/settings/profiles_editor/visual_editor/toggle", RunOn::Pool},
      {"POST", "/api/settings/profiles_editor/text_editor/height", RunOn::Pool},
      // Queues a stream action, which waits while the queue is full.
      {"POST", "/api/v1/processes/7/restart", RunOn::Pool},
      // The database, on a pool of its own.
      {"POST", "/api/processes/7/log/100", RunOn::Storage},
      {"DELETE", "/api/processes/7/log", RunOn::Storage},
      {"GET", "/api/processes/7/reports", RunOn::Storage},
      {"GET", "/api/processes/7/stream_events", RunOn::Storage},
  };
  for (const Case& c : cases) {
    Router::Match m = root->Resolve(c.method, c.path);
    // A mistyped or removed path must fail here and not be judged by run_on alone.
    EXPECT_EQ(m.kind, Router::Match::Kind::Route) << c.method << " " << c.path;
    EXPECT_EQ(m.run_on, c.want) << c.method << " " << c.path;
  }
}

// A token is good only under the login it was issued under: a save that
// changes the password or the user name ends every earlier token at once
// (as a start on a configuration edited by hand does, which hands the
// checks the same values), while a save that keeps both keeps them.
TEST_F(RestTest, ChangedLoginEndsEarlierTokens) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    bool earlier_kept;
  } cases[] = {
      {"nothing changed", "admin", "s3cret", true},
      {"password", "admin", "n3w", false},
      {"user name", "root", "s3cret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each round starts from the same login again. After the "password" row the stored password
      // is "n3w", and Login, which sends "s3cret", would be refused.
      auto cfg = tree->env.Store().Lock();
      cfg->user = "admin";
      cfg->password = "s3cret";
    }
    ASSERT_FALSE(tree->env.Services().SaveConfig());
    HeaderList earlier = {{"Authorization", "Bearer " + Login()}};
    // Proves that the token works before the change, so that a later 401 can only come from the
    // save.
    ASSERT_EQ(Call(*root, "GET", "/api/processes/7/nothing", earlier).body, "shell");
    {
      auto cfg = tree->env.Store().Lock();
      cfg->user = c.user;
      cfg->password = c.password;
    }
    ASSERT_FALSE(tree->env.Services().SaveConfig());
    Response old = Call(*root, "GET", "/api/processes/7/nothing", earlier);
    EXPECT_EQ(old.status, c.earlier_kept ? 200 : 401);
    // The web UI's push channel takes the token by the same rule.
    Response ws = Call(*root, "GET", "/ws?token=" + earlier[0].second.substr(7));
    // substr(7) cuts off the seven characters of "Bearer ". The request is a plain GET, so what an
    // accepted token leads to is left open; only 401 or not is compared.
    EXPECT_EQ(ws.status == 401, !c.earlier_kept) << ws.body;

    Response login = Call(*root, "POST", "/api/auth",
                          {{"Authorization", Basic(std::string(c.user) + ":" + c.password)}});
    ASSERT_EQ(login.status, 200);
    // Whatever the row changed, a token issued under the current login has to work.
    EXPECT_EQ(
        Call(*root, "GET", "/api/processes/7/nothing", {{"Authorization", "Bearer " + login.body}})
            .body,
        "shell");
  }
}
}  // namespace
}  // namespace transport::rest
