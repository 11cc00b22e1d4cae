// Helpers of the transport tests: a request built from a method, a URI and
// headers, run through a router or a handler; a capture of log records.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "transport/http.h"
#include "transport/router.h"

namespace transport::testing {

inline Request MakeRequest(std::string method, std::string_view uri, HeaderList headers = {},
                           std::string body = "") {
  Request r;
  r.method = std::move(method);
  EXPECT_TRUE(r.SetTarget(uri)) << uri;
  r.headers = std::move(headers);
  r.headers.emplace_back("Host", "example.test");
  r.remote_addr = "192.0.2.7:40000";
  r.body = std::move(body);
  return r;
}

// Serves the request; an answer left for later (Response::later) is waited
// for, as the server would, up to a minute.
inline Response Call(const Router& router, std::string method, std::string_view uri,
                     HeaderList headers = {}, std::string body = "") {
  Response res;
  router.Serve(MakeRequest(std::move(method), uri, std::move(headers), std::move(body)), res);
  if (auto later = std::exchange(res.later, nullptr)) {
    auto filled = std::make_shared<std::promise<Response::Fill>>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    later([filled, once](Response::Fill fill) {
      if (!once->exchange(true)) filled->set_value(std::move(fill));
    });
    auto f = filled->get_future();
    if (f.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "no later answer to " << uri;
      return res;
    }
    f.get()(res);
  }
  // A shared text is the start of the body, as the server sends it.
  if (auto shared = std::exchange(res.shared_body, nullptr)) res.body.insert(0, *shared);
  // Pieces are the body, made as the server would ask for them; they must
  // come to the length they promised.
  if (auto pieces = std::exchange(res.pieces, std::nullopt)) {
    for (bool more = true; more;) {
      std::string piece;
      more = pieces->next(piece);
      res.body += piece;
    }
    if (!pieces->chunked) {
      EXPECT_EQ(res.body.size(), pieces->size) << uri;
    }
  }
  return res;
}

inline std::vector<std::string> AllHeaders(const Response& res, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : res.headers) {
    if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) out.push_back(v);
  }
  return out;
}

// Installs itself as the log handler for its lifetime.
class LogCapture : public base::log::Handler {
 public:
  struct Line {
    int level;
    std::string message;
    std::vector<base::log::Attr> attrs;
  };
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    base::log::SetHandler(c);
    return c;
  }
  ~LogCapture() override = default;
  bool Enabled(int) const override { return true; }
  void Handle(const base::log::Record& r) override {
    std::lock_guard lock(mu_);
    lines_.push_back({r.level, r.message, r.attrs});
  }
  std::vector<Line> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(std::string_view message) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.message == message;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

struct LogGuard {
  std::shared_ptr<LogCapture> cap = LogCapture::Install();
  ~LogGuard() { base::log::SetHandler(nullptr); }
};

// The TCP sockets of the host, in any state, between the two ports (either
// way round), as the kernel lists them in /proc/net/tcp and tcp6.
inline int TcpSocketsBetween(uint16_t a, uint16_t b) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote;
      fields >> slot >> local >> remote;
      auto port = [](const std::string& address) {
        return static_cast<uint16_t>(
            std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
      };
      if (local.empty() || remote.empty()) continue;
      uint16_t l = port(local), r = port(remote);
      n += (l == a && r == b) || (l == b && r == a);
    }
  }
  return n;
}

}  // namespace transport::testing
