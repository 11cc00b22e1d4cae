/*
 * Tests how the router picks a route, which checks it runs on the way and what it answers when
 * nothing fits, and then how the CORS middleware treats preflight and simple requests. The main
 * fixture builds a tree of mounted routers whose checks and handlers leave their names in the
 * answer, so one response shows the whole path taken. Other tests build small routers of their own
 * and ask Resolve directly for the match, its body limit and where it is to run.
 */
#include "transport/router.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "transport/request_log.h"

namespace transport {
namespace {

using testing::AllHeaders;
using testing::Call;

// A tree shaped like the service's: checks that record their names in the
// answer's "X-Checks" header and refuse when the request's "Deny" header
// names them, handlers that answer their name and parameters.
class RouterTest : public ::testing::Test {
 protected:
  // Builds a middleware in two steps: the outer call receives the next handler, and the inner one
  // runs per request. Both capture by value, since they are called after this function has
  // returned.
  static Middleware Check(std::string name) {
    return [name](Handler next) -> Handler {
      return [name, next](const Request& req, Response& res) {
        std::string seen(res.Header("X-Checks"));
        // The name is recorded before the refusal is decided, so a check that denies still appears
        // last in the list.
        res.SetHeader("X-Checks", seen.empty() ? name : seen + "," + name);
        if (req.Header("Deny") == name) {
          res.status = 401;
          // Returning without calling next is what stops the chain: later checks and the handler
          // never run.
          return;
        }
        next(req, res);
      };
    };
  }
  // Leaves the status untouched, so even the not-found handler answers 200 in these tests.
  // Parameters appear in name order, not path order: "/5/channels/9/set" gives "channelId=9 id=5".
  static Handler H(std::string name) {
    return [name](const Request& req, Response& res) {
      res.body = name;
      for (const auto& [k, v] : req.params) res.body += " " + k + "=" + v;
    };
  }

  void SetUp() override {
    root.Use(Check("root"));
    // Mount returns a reference to the mounted router; it has to be held as one, so that later
    // routes and checks land in the tree.
    Router& api = root.Mount("/api");
    Router& tr = api.Mount("/triggers");
    tr.Use(Check("tr"));
    tr.Handle("GET", "/list", H("list"));
    tr.Handle("GET", "/{id}", H("get"));
    tr.Handle("DELETE", "/{id}", H("del"));
    tr.Handle("POST", "/{id}/channels/{channelId}/set", H("set"));
    Router& proc = api.Mount("/processes");
    proc.Use(Check("proc"));
    proc.Handle("GET", "/", H("plist"));
    proc.Handle("POST", "/", H("create"));
    proc.Handle("GET", "/{id}", H("pget"));
    // The mount path itself holds a parameter, which the handlers of the nested router must still
    // see.
    Router& log = proc.Mount("/{id}/log");
    log.Use(Check("log"));
    log.Handle("DELETE", "/", H("dellog"));
    log.Handle("POST", "/{len}", H("logp"));
    Router& files = api.Mount("/files");
    files.Use(Check("files"));
    files.Handle("GET", "/", H("files"));
    files.Handle("GET", "/download", H("download"));
    // Mounted on api beside "/files" and not inside it, so the "files" check does not apply to it
    // although the paths overlap.
    Router& tmp = api.Mount("/files/download/tmp");
    tmp.Use(Check("tmp"));
    tmp.Handle("GET", "/", H("tmp"));
    Router& v1 = api.Mount("/v1");
    v1.Use(Check("v1"));
    // Has no check of its own; requests to it still pass the "v1" check of the router above.
    Router& v1p = v1.Mount("/processes");
    v1p.Handle("GET", "/status", H("status"));
    v1p.Handle("GET", "/{id}", H("v1get"));
    Router& ws = root.Mount("/ws");
    ws.Use(Check("ws"));
    // An empty method stands for any method.
    ws.Handle("", "/", H("ws"));
    // Set on the root alone, yet it also answers for paths that get lost inside the mounted
    // routers.
    root.NotFound(H("nf"));
  }

  Router root;
};

TEST_F(RouterTest, RoutesChecksAndParameters) {
  // `checks` lists the checks in the order they ran, outermost first, and so tells which routers
  // were entered. "/api/processes/7/nothing" stops in the processes router and gives a bare "nf",
  // while "/api/processes/7/log/5/x" gets into the log router and keeps "id=7".
  struct Case {
    const char* method;
    const char* uri;
    int status;
    const char* body;
    const char* checks;
  } cases[] = {
      // Literal before parameter, and the parameter when the literal lacks the method.
      {"GET", "/api/triggers/list", 200, "list", "root,tr"},
      {"DELETE", "/api/triggers/list", 200, "del id=list", "root,tr"},
      {"GET", "/api/triggers/7", 200, "get id=7", "root,tr"},
      {"POST", "/api/triggers/5/channels/9/set", 200, "set channelId=9 id=5", "root,tr"},
      // A sub-router answers its prefix alone and with "/".
      {"GET", "/api/processes", 200, "plist", "root,proc"},
      {"GET", "/api/processes/", 200, "plist", "root,proc"},
      {"POST", "/api/processes/", 200, "create", "root,proc"},
      {"GET", "/api/processes/7", 200, "pget id=7", "root,proc"},
      // A nested router under a parameter keeps the parameter.
      {"DELETE", "/api/processes/7/log", 200, "dellog id=7", "root,proc,log"},
      {"DELETE", "/api/processes/7/log/", 200, "dellog id=7", "root,proc,log"},
      {"POST", "/api/processes/7/log/50", 200, "logp id=7 len=50", "root,proc,log"},
      // Not found at the deepest router, after its checks; a final "/"
      // after a parameter and an empty segment name no route.
      {"GET", "/api/processes/7/", 200, "nf", "root,proc"},
      {"GET", "/api/processes//log", 200, "nf", "root,proc"},
      {"GET", "/api/processes/7/nothing", 200, "nf", "root,proc"},
      {"GET", "/api/processes/7/log/5/x", 200, "nf id=7", "root,proc,log"},
      {"GET", "/api/v1/nothing", 200, "nf", "root,v1"},
      {"GET", "/api/nothing", 200, "nf", "root"},
      {"GET", "/api", 200, "nf", "root"},
      {"GET", "/", 200, "nf", "root"},
      {"GET", "/streams/7", 200, "nf", "root"},
      // The longer mount wins and its checks alone apply.
      {"GET", "/api/files/download/tmp/", 200, "tmp", "root,tmp"},
      {"GET", "/api/files/download/tmp", 200, "tmp", "root,tmp"},
      {"GET", "/api/files/download", 200, "download", "root,files"},
      {"GET", "/api/files", 200, "files", "root,files"},
      {"GET", "/api/v1/processes/status", 200, "status", "root,v1"},
      {"GET", "/api/v1/processes/8", 200, "v1get id=8", "root,v1"},
      // Any method on "/ws" and "/ws/"; other paths below it are not found.
      {"GET", "/ws", 200, "ws", "root,ws"},
      {"POST", "/ws/", 200, "ws", "root,ws"},
      {"GET", "/ws/nothing", 200, "nf", "root,ws"},
      // Known path, other method.
      {"PUT", "/api/processes/7", 405, "", "root,proc"},
      {"DELETE", "/api/processes", 405, "", "root,proc"},
  };
  for (const Case& c : cases) {
    Response res = Call(root, c.method, c.uri);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.uri;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.uri;
    EXPECT_EQ(res.Header("X-Checks"), c.checks) << c.method << " " << c.uri;
  }
}

TEST_F(RouterTest, MethodNotAllowedListsEveryMethodOfThePath) {
  Response res = Call(root, "DELETE", "/api/processes/");
  EXPECT_EQ(res.status, 405);
  // One Allow header per method, compared in order, rather than one header with a joined list.
  EXPECT_EQ(AllHeaders(res, "Allow"), (std::vector<std::string>{"GET", "POST"}));
  // The literal "list" takes GET and, through the parameter, DELETE.
  res = Call(root, "POST", "/api/triggers/list");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(AllHeaders(res, "Allow"), (std::vector<std::string>{"GET", "DELETE"}));
}

// Each case would end as not found or as a wrong method if the named check let it through. The
// check must win, so that a refused caller does not learn which paths or methods exist.
TEST_F(RouterTest, ChecksRunBeforeNotFoundAndWrongMethod) {
  struct Case {
    const char* method;
    const char* uri;
    const char* deny;
    const char* checks;
  } cases[] = {
      {"PUT", "/api/processes/7", "proc", "root,proc"},
      {"GET", "/api/processes/7/nothing", "proc", "root,proc"},
      {"GET", "/api/processes/7/log/x/y", "log", "root,proc,log"},
      {"GET", "/api/v1/nothing", "v1", "root,v1"},
      {"GET", "/ws/nothing", "ws", "root,ws"},
      {"GET", "/nothing", "root", "root"},
  };
  for (const Case& c : cases) {
    Response res = Call(root, c.method, c.uri, {{"Deny", c.deny}});
    EXPECT_EQ(res.status, 401) << c.uri;
    EXPECT_EQ(res.body, "") << c.uri;
    EXPECT_EQ(res.Header("X-Checks"), c.checks) << c.uri;
    // The PUT case would otherwise get a 405 with its Allow headers; a refusal must not carry
    // them.
    EXPECT_TRUE(AllHeaders(res, "Allow").empty()) << c.uri;
  }
}

TEST(Router, NoNotFoundHandlerAnswers404) {
  Router r;
  // No NotFound handler is set, so "/api/y" falls back to a plain 404 although its mount exists.
  r.Mount("/api").Handle("GET", "/x", [](const Request&, Response& res) { res.body = "x"; });
  EXPECT_EQ(Call(r, "GET", "/api/y").status, 404);
  EXPECT_EQ(Call(r, "GET", "/api/x").body, "x");
}

TEST(Router, BodyLimitComesWithTheRoute) {
  Router r;
  Router& files = r.Mount("/files");
  // The limit is the last argument, so RunOn has to be spelled out before it. 1 << 30 is
  // 1073741824 bytes and still fits a 32-bit int.
  files.Handle(
      "POST", "/upload", [](const Request&, Response&) {}, RunOn::Pool, 1 << 30);
  files.Handle("POST", "/folder", [](const Request&, Response&) {});
  EXPECT_EQ(r.Resolve("POST", "/files/upload").body_limit, size_t{1} << 30);
  // 0 says that the route named no limit of its own.
  EXPECT_EQ(r.Resolve("POST", "/files/folder").body_limit, 0u);
  EXPECT_EQ(r.Resolve("POST", "/files/none").kind, Router::Match::Kind::NotFound);
}

TEST(Router, RunOnComesWithTheRoute) {
  Router r;
  Router& api = r.Mount("/api");
  // The same path is registered twice with different settings, which shows that the place to run
  // belongs to the pair of method and path.
  api.Handle(
      "GET", "/list", [](const Request&, Response&) {}, RunOn::Loop);
  api.Handle("POST", "/list", [](const Request&, Response&) {});
  api.Mount("/{id}/log")
      .Handle(
          "GET", "/", [](const Request&, Response&) {}, RunOn::Loop);
  // With a handler set, a path that is not found must still resolve to the loop.
  r.NotFound([](const Request&, Response&) {});
  struct Case {
    const char* method;
    const char* path;
    Router::Match::Kind kind;
    RunOn want;
  } cases[] = {
      {"GET", "/api/list", Router::Match::Kind::Route, RunOn::Loop},
      {"POST", "/api/list", Router::Match::Kind::Route, RunOn::Pool},  // the default
      {"GET", "/api/7/log", Router::Match::Kind::Route, RunOn::Loop},
      // The not-found handler and the 405 answer are the server's own, cheap.
      {"PUT", "/api/list", Router::Match::Kind::MethodNotAllowed, RunOn::Loop},
      {"GET", "/elsewhere", Router::Match::Kind::NotFound, RunOn::Loop},
  };
  for (const Case& c : cases) {
    Router::Match m = r.Resolve(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    EXPECT_EQ(m.run_on, c.want) << c.method << " " << c.path;
  }
}

TEST(Cors, PreflightIsAnsweredBeforeAnyCheck) {
  Router r;
  // Cors is added first and so wraps the check below; in the other order a preflight would be
  // refused with 401.
  r.Use(Cors());
  bool reached = false;
  // Ignores the next handler and always refuses, so `reached` tells whether a request got past
  // Cors. The router has no routes either, which leaves Cors as the source of the 200 answers.
  r.Use([&](Handler) -> Handler {
    return [&](const Request&, Response& res) { reached = true, res.status = 401; };
  });

  Response res = Call(r, "OPTIONS", "/api/processes/",
                      {{"Origin", "http://ui.test"},
                       {"Access-Control-Request-Method", "put"},
                       {"Access-Control-Request-Headers", "content-type, authorization"}});
  EXPECT_FALSE(reached);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");
  // The request said "put" and lower-case header names; the answer has them normalized.
  EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(res.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(res.Header("Access-Control-Max-Age"), "300");
  EXPECT_EQ(AllHeaders(res, "Vary"),
            (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                      "Access-Control-Request-Headers"}));

  // A method that is not allowed still gets 200, but without the Allow headers, and it is their
  // absence that makes a browser block the call.
  res = Call(r, "OPTIONS", "/x",
             {{"Origin", "http://ui.test"}, {"Access-Control-Request-Method", "PATCH"}});
  EXPECT_FALSE(reached);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(res.Header("Access-Control-Max-Age"), "");
  // Vary is sent on the refused preflight too, since that answer depends on the same three request
  // headers.
  EXPECT_EQ(AllHeaders(res, "Vary").size(), 3u);

  // Without the requested method it is no preflight and goes on.
  res = Call(r, "OPTIONS", "/x", {{"Origin", "http://ui.test"}});
  // The flag was false until now, so this request is the one that reached the check.
  EXPECT_TRUE(reached);
}

TEST(Cors, SimpleRequestsGoOn) {
  Router r;
  r.Use(Cors());
  r.Handle("GET", "/x", [](const Request&, Response& res) { res.body = "x"; });
  Response res = Call(r, "GET", "/x", {{"Origin", "http://ui.test"}});
  EXPECT_EQ(res.body, "x");
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(AllHeaders(res, "Vary"), (std::vector<std::string>{"Origin"}));
  res = Call(r, "GET", "/x");
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "");
  // Vary names Origin even when the request had none: the answer with the header differs from the
  // one without, and a cache must keep them apart.
  EXPECT_EQ(AllHeaders(res, "Vary"), (std::vector<std::string>{"Origin"}));
}

}  // namespace
}  // namespace transport
