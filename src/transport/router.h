// The request router: a tree of routers, each with its ordered request checks,
// its routes (a method and a pattern of literal segments and "{name}"
// parameters) and routers mounted at a prefix, each route with where its
// handler runs. Built completely before the server starts and read-only
// afterwards, so Resolve and Serve are safe from any thread.
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/http.h"

namespace transport {

// Where the server runs a route's checks and handler. Loop: on the
// connection's event loop, for handlers that touch memory only and never
// wait (no file, no database, no lock held across slow work). Pool: on the
// blocking pool, for everything else; the safe choice when in doubt.
// Storage: on the server's storage pool (the blocking pool when it has
// none), for handlers that read or write the database, so that a database
// that waits never holds the threads of the other routes, the pushes and
// the heartbeat.
enum class RunOn { Loop, Pool, Storage };

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a request check; checks run in the order added, before every route,
  // every mounted router and the not-found and wrong-method answers.
  void Use(Middleware check);
  // Adds a route. `method` "" takes every method. `pattern` starts with "/";
  // "/" is the router's own prefix. body_limit 0 keeps the server's default.
  void Handle(std::string_view method, std::string_view pattern, Handler h,
              RunOn run_on = RunOn::Pool, size_t body_limit = 0);
  // Adds a route whose body is too large to hold: its checks and handler run
  // (on the pool) as soon as the header has arrived, with an empty body, and
  // a handler that takes the body hands a BodySink over in its Response; the
  // server then feeds it the body as it arrives, up to body_limit bytes.
  void HandleStreamed(std::string_view method, std::string_view pattern, Handler h,
                      size_t body_limit);
  // A new router answering `prefix` (which may hold parameters), the prefix
  // followed by "/" and every path below it; the rest of the path counts
  // from "/".
  Router& Mount(std::string_view prefix);
  // The handler for paths that no route takes; mounted routers without one
  // of their own use the nearest one above them.
  void NotFound(Handler h) { not_found_ = std::move(h); }

  // What a request reaches: the checks of every router on its way (outermost
  // first), and the route's handler, a 405 answer or the not-found handler.
  struct Match {
    enum class Kind { Route, MethodNotAllowed, NotFound } kind = Kind::NotFound;
    std::vector<const Middleware*> checks;
    const Handler* handler = nullptr;  // Route and NotFound (may be null: 404)
    std::vector<std::string> allow;    // MethodNotAllowed
    std::map<std::string, std::string, std::less<>> params;
    size_t body_limit = 0;
    bool streamed_body = false;  // HandleStreamed
    // The route's choice; the not-found handler and the 405 and 404 answers
    // are cheap and run on the loop.
    RunOn run_on = RunOn::Loop;
  };
  Match Resolve(std::string_view method, std::string_view path) const;

  // Routes the request and runs its checks and handler.
  void Serve(Request req, Response& res) const;

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
    std::unique_ptr<Node> param;
    std::string param_name;  // of `param`
    struct Route {
      Handler handler;
      RunOn run_on = RunOn::Pool;
      size_t body_limit = 0;
      bool streamed_body = false;
    };
    std::vector<std::pair<std::string, Route>> routes;  // method -> route
    std::unique_ptr<Router> mount;
  };
  struct Search;

  Node* Walk(std::string_view pattern);
  void Find(const Node& node, const std::vector<std::string_view>& segs, size_t i,
            std::string_view method, Search& s) const;
  void ResolveInto(std::string_view method, std::vector<std::string_view> segs,
                   const Handler* not_found, Match& m) const;

  std::vector<Middleware> checks_;
  Node root_;
  Handler not_found_;
};

}  // namespace transport
