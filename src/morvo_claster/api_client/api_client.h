// The parent's side of the parent-child protocol: the records both sides
// exchange and the HTTP client of one child's machine API (start, stop and
// check commands, read the child's up/down log and its uptime tree).
// Requests are asynchronous: each runs on one of the service's serving loops
// under a connect limit and a total limit, holds no thread while it waits,
// and reports its outcome once to the caller's callback, on that loop (both
// checked with FFV_LOOP_ONLY).
// Records are plain values. A Client is constant after construction and
// safe from any thread.
#pragma once
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/loop_picker.h"
#include "morvo_claster/api_client/server_state_log.h"

namespace morvo_claster::api_client {

struct StartProcessCommand {
  std::string Command;      // JSON "command"
  std::string Application;  // JSON "application", left out when empty

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, StartProcessCommand& out);
};

struct StartProcessResponse {
  int64_t RemoteId = 0;  // JSON "remote_id"

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, StartProcessResponse& out);
};

struct StopProcessComand {
  std::string Command;  // JSON "command"

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, StopProcessComand& out);
};

struct CheckProcessComand {
  std::vector<std::string> Cmd;  // JSON "cmd"; null decodes as empty

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, CheckProcessComand& out);
};

// An instance's uptime share with those of its Online children.
struct UptimePercet {
  int64_t ServerId = 0;  // 0 for the answering instance; a parent stamps its child's id
  std::string Uptime;    // "99.87%", or "100%" without history
  std::optional<std::vector<UptimePercet>> NestedServersUptime;  // null when empty

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, UptimePercet& out);
};

// The limits of one request to a child (the product's values; tests shorten
// them). A child that accepts the connection and never answers costs its
// caller `total`, and no thread meanwhile.
struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};  // until connected
  std::chrono::milliseconds total{std::chrono::seconds(30)};    // until the answer is read
};

// The most of an answer's body read from a child, far above the largest one
// a child sends (a page of its up/down log); a longer body fails the call
// with "answer too large".
inline constexpr size_t kMaxAnswer = size_t{4} << 20;
// The most of a child's body that an error text quotes; the rest is told by
// its length: "<first 4 KiB> ... (N bytes)".
inline constexpr size_t kMaxQuote = size_t{4} << 10;
std::string QuoteBody(std::string_view body);

// What every client of one service shares.
struct ClientEnv {
  // Picks the loop of the next request (the serving loops, in turn).
  base::LoopPicker loops;
  Limits limits;
};

// One answer as read from the child.
struct Reply {
  int status = 0;
  std::string body;
  base::Error read_err;  // the body could not be read whole
};

class Client {
 public:
  Client(std::string ip, int port, std::string api_key, ClientEnv env);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Constant after construction, copied from the server record.
  const std::string Ip;
  const int Port;
  const std::string APIKey;

  template <typename T>
  using Done = std::function<void(base::Result<T>)>;
  using ErrDone = std::function<void(base::Error)>;

  // "http://%s:%d/api/v1/%s"
  std::string MakeUrl(std::string_view path) const;

  // One request with "Content-Type: application/json" and the key in
  // "api_key"; the error is "failed to send request: %w" when no answer
  // came (refused, reset, a limit passed).
  void Exchange(std::string method, std::string path, std::string body, Done<Reply> done) const;
  // GET: the body of a 200 answer; "non-200 response: %d" (body unread),
  // "failed to read body: %w".
  void Get(std::string path, Done<std::string> done) const;
  // POST: the body of a 200 answer (with the read error, if any);
  // "non-200 response: %d, body: %s" or "non-200 response: %d, failed to
  // read body: %w" for any other status.
  void Post(std::string path, std::string body, Done<std::string> done) const;

  // POST "zonds/processes": the child's id of the stream running `command`.
  void StartProcess(const std::string& command, const std::string& application,
                    Done<int64_t> done) const;
  // POST "zonds/processes/stop".
  void StopProcess(const std::string& command, ErrDone done) const;
  // POST "zonds/processes/check".
  void CheckProcess(const std::vector<std::string>& commands, ErrDone done) const;
  // GET "servers/0/logs?page=%d&per_page=%d": the child's own log.
  void GetServerStateLog(int page, int per_page, Done<ServerStateLogPage> done) const;
  // GET "system/uptime".
  void GetUptimePercent(Done<UptimePercet> done) const;

 private:
  const ClientEnv env_;
};

}  // namespace morvo_claster::api_client
