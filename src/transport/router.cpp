/*
 * Finds the handler for a method and path in a tree of path segments and runs it inside the
 * request checks. Handle, HandleStreamed and Mount grow the tree through Walk, one node per
 * segment. Resolve splits the path and lets Find search one router; when that ends at a mount,
 * ResolveInto goes on in the mounted router with the remaining segments, adding its checks and
 * parameters to the same Match. A Match points into the routers, so they must outlive it and stay
 * unchanged. Serve resolves and runs in one step.
 */
#include "transport/router.h"

#include <algorithm>
#include <stdexcept>

namespace transport {
namespace {

// "/a/b" -> {"a", "b"}; "/" and "" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> Split(std::string_view path) {
  // The segments are views into the path, so its text must outlive them.
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> segs;
  while (true) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

bool IsParam(std::string_view seg) {
  // The size check keeps "{}" a literal segment, since it has no name; "{a}" is the shortest
  // parameter.
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

// The state of one search through one router. The params grow and shrink as the search moves, so a
// hit copies them to found_params.
struct Router::Search {
  std::vector<std::pair<std::string, std::string>> params;  // along the current way
  bool done = false;
  const Node::Route* route = nullptr;
  const Router* mount = nullptr;
  size_t mount_at = 0;
  std::vector<std::pair<std::string, std::string>> found_params;
  std::vector<std::string> allow;  // methods of routes that took the path but not the method
};

void Router::Use(Middleware check) { checks_.push_back(std::move(check)); }

Router::Node* Router::Walk(std::string_view pattern) {
  Node* node = &root_;
  for (std::string_view seg : Split(pattern)) {
    if (IsParam(seg)) {
      std::string name(seg.substr(1, seg.size() - 2));
      // One node holds one parameter child, shared by all patterns that pass through it: "/{id}"
      // and "/{id}/channels" agree, but adding "/{name}/x" throws.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        throw std::logic_error("router: two parameter names at one place: " + std::string(pattern));
      }
      node = node->param.get();
    } else {
      auto it = node->literal.find(seg);
      if (it == node->literal.end()) {
        it = node->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
  }
  return node;
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h, RunOn run_on,
                    size_t body_limit) {
  Node* node = Walk(pattern);
  // Routes are appended without a check for duplicates; Find takes the first that fits, so the
  // earlier one wins.
  node->routes.emplace_back(std::string(method), Node::Route{std::move(h), run_on, body_limit});
}

void Router::HandleStreamed(std::string_view method, std::string_view pattern, Handler h,
                            size_t body_limit) {
  Node* node = Walk(pattern);
  node->routes.emplace_back(std::string(method),
                            Node::Route{std::move(h), RunOn::Pool, body_limit, true});
}

Router& Router::Mount(std::string_view prefix) {
  // A mount takes the prefix's own node: "/x" means the segments after "x".
  std::string_view p = prefix;
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  Node* node = Walk(p);
  if (node->mount) throw std::logic_error("router: mounted twice at " + std::string(prefix));
  node->mount = std::make_unique<Router>();
  return *node->mount;
}

// Depth first: a literal segment before a parameter, then the routes ending
// here, then a router mounted here. The methods of routes that take the path
// but lack the method are collected for the 405 answer and the search goes on.
void Router::Find(const Node& node, const std::vector<std::string_view>& segs, size_t i,
                  std::string_view method, Search& s) const {
  if (i < segs.size()) {
    if (auto it = node.literal.find(segs[i]); it != node.literal.end()) {
      Find(*it->second, segs, i + 1, method, s);
      if (s.done) return;
    }
    // An empty segment never fills a parameter, so "/a/" does not match "/a/{id}".
    if (node.param && !segs[i].empty()) {
      s.params.emplace_back(node.param_name, std::string(segs[i]));
      Find(*node.param, segs, i + 1, method, s);
      if (s.done) return;
      // Takes the failed branch's value back, or it would show up among the parameters of a later
      // match.
      s.params.pop_back();
    }
  } else {
    for (const auto& [m, route] : node.routes) {
      if (m.empty() || m == method) {
        s.done = true;
        s.route = &route;
        s.found_params = s.params;
        return;
      }
    }
    for (const auto& r : node.routes) {
      if (std::find(s.allow.begin(), s.allow.end(), r.first) == s.allow.end())
        s.allow.push_back(r.first);
    }
  }
  // Reached in the middle of a path as well as at its end, and only after the deeper nodes failed,
  // so the longest way wins. For a mount at "/api" and the path "/api/x", mount_at is 1 and "x" is
  // left for the mounted router. The choice is final: if that router has no route, the search does
  // not come back here.
  if (node.mount) {
    s.done = true;
    s.mount = node.mount.get();
    s.mount_at = i;
    s.found_params = s.params;
  }
}

void Router::ResolveInto(std::string_view method, std::vector<std::string_view> segs,
                         const Handler* not_found, Match& m) const {
  if (not_found_) not_found = &not_found_;
  for (const Middleware& c : checks_) m.checks.push_back(&c);
  // Nothing is left when the path is exactly the mount's prefix; one empty segment makes it reach
  // the "/" route, as the prefix with a slash does.
  if (segs.empty()) segs.push_back("");

  Search s;
  Find(root_, segs, 0, method, s);
  // The outer router writes first, so a mounted router's parameter of the same name replaces its
  // value.
  for (auto& [k, v] : s.found_params) m.params[k] = v;
  if (s.route) {
    m.kind = Match::Kind::Route;
    m.handler = &s.route->handler;
    m.body_limit = s.route->body_limit;
    m.run_on = s.route->run_on;
    m.streamed_body = s.route->streamed_body;
  } else if (s.mount) {
    std::vector<std::string_view> rest(segs.begin() + static_cast<std::ptrdiff_t>(s.mount_at),
                                       segs.end());
    s.mount->ResolveInto(method, std::move(rest), not_found, m);
  } else if (!s.allow.empty()) {
    m.kind = Match::Kind::MethodNotAllowed;
    m.allow = std::move(s.allow);
  } else {
    m.kind = Match::Kind::NotFound;
    m.handler = not_found;
  }
}

Router::Match Router::Resolve(std::string_view method, std::string_view path) const {
  Match m;
  ResolveInto(method, Split(path), nullptr, m);
  return m;
}

void Router::Serve(Request req, Response& res) const {
  Match m = Resolve(req.method, req.path);
  req.params = std::move(m.params);
  Handler h;
  if (m.kind == Match::Kind::MethodNotAllowed) {
    h = [allow = m.allow](const Request&, Response& r) {
      r.status = 405;
      for (const auto& a : allow) r.AddHeader("Allow", a);
    };
  } else if (m.handler && *m.handler) {
    // Copied, because the wrapping below moves the handler and the router's own must stay intact
    // for other requests.
    h = *m.handler;
  } else {
    h = [](const Request&, Response& r) { r.status = 404; };
  }
  // Wraps from the last check to the first, so the first added ends up outermost: checks A, B
  // around h become A(B(h)), and A runs first.
  for (auto it = m.checks.rbegin(); it != m.checks.rend(); ++it) h = (**it)(std::move(h));
  h(req, res);
}

}  // namespace transport
