// The records of the protocol and the calls built on Exchange (whose network
// part is in http_client.cpp).
#include "morvo_claster/api_client/api_client.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/json_record.h"

namespace morvo_claster::api_client {

namespace {

// Decodes `body` into a record with FromJson.
template <typename T>
base::Error Decode(const std::string& body, T& out) {
  // Text that is not JSON fails here, and JSON of the wrong shape fails in FromJson. Callers use
  // `out` only when no error comes back.
  auto [v, err] = base::ParseJson(body);
  if (err) return err;
  return T::FromJson(v, out);
}

}  // namespace

// Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back until it stands on
// a first byte. If a two-byte character fills positions 4095 and 4096, the quote ends after 4095
// bytes. The index is valid because the body is longer than kMaxQuote at that point. The length
// told at the end is that of the whole body, not of what was left out.
std::string QuoteBody(std::string_view body) {
  if (body.size() <= kMaxQuote) return std::string(body);
  // Cut before a character, not inside one.
  size_t cut = kMaxQuote;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) cut--;
  return fmt::format("{} ... ({} bytes)", body.substr(0, cut), body.size());
}

// The quoted keys in these tables are the wire format shared by parent and child. Members can be
// renamed freely, but a changed key breaks the exchange with a peer that still uses the old one.
FFV_JSON_RECORD(StartProcessCommand, ("", "StartProcessCommand", base::json::kNullIsEmpty),
                (Command, "command"), (Application, "application", base::json::kOmitEmpty))
FFV_JSON_CODEC(StartProcessCommand)

FFV_JSON_RECORD(StartProcessResponse, ("", "StartProcessResponse", base::json::kNullIsEmpty),
                (RemoteId, "remote_id"))
FFV_JSON_CODEC(StartProcessResponse)

FFV_JSON_RECORD(StopProcessComand, ("", "StopProcessComand", base::json::kNullIsEmpty),
                (Command, "command"))
FFV_JSON_CODEC(StopProcessComand)

FFV_JSON_RECORD(CheckProcessComand, ("", "CheckProcessComand", base::json::kNullIsEmpty),
                (Cmd, "cmd"))
FFV_JSON_CODEC(CheckProcessComand)

FFV_JSON_RECORD(UptimePercet, ("", "UptimePercet", base::json::kNullIsEmpty),
                (ServerId, "server_id"), (Uptime, "uptime"),
                (NestedServersUptime, "nested_servers_uptime"))
FFV_JSON_CODEC(UptimePercet)

Client::Client(std::string ip, int port, std::string api_key, ClientEnv env)
    : Ip(std::move(ip)), Port(port), APIKey(std::move(api_key)), env_(std::move(env)) {}

// `path` comes without a leading slash, which the format supplies, and may carry a query. Nothing
// is escaped here, so callers pass text that is already fit for a URL.
std::string Client::MakeUrl(std::string_view path) const {
  return fmt::format("http://{}:{}/api/v1/{}", Ip, Port, path);
}

void Client::Get(std::string path, Done<std::string> done) const {
  Exchange("GET", std::move(path), "", [done = std::move(done)](base::Result<Reply> r) {
    if (r.err) return done({{}, r.err});
    // Only 200 counts; the body of anything else is not read.
    if (r.value.status != 200) {
      return done({{}, base::Errorf("non-200 response: {}", r.value.status)});
    }
    // The status is tested before the read error, so a 404 with a broken body is reported as a
    // 404.
    if (r.value.read_err) return done({{}, base::Wrap("failed to read body", r.value.read_err)});
    done({std::move(r.value.body), {}});
  });
}

void Client::Post(std::string path, std::string body, Done<std::string> done) const {
  Exchange(
      "POST", std::move(path), std::move(body), [done = std::move(done)](base::Result<Reply> r) {
        if (r.err) return done({{}, r.err});
        Reply& a = r.value;
        if (a.status != 200) {
          if (a.read_err) {
            return done({{},
                         base::Error::Wrap(fmt::format("non-200 response: {}, failed to "
                                                       "read body: {}",
                                                       a.status, a.read_err.Text()),
                                           a.read_err)});
          }
          return done(
              {{}, base::Errorf("non-200 response: {}, body: {}", a.status, QuoteBody(a.body))});
        }
        // A 200 whose body broke off passes on both the partial body and the error, so callers
        // must test the error before they use the value.
        done({std::move(a.body), a.read_err});
      });
}

void Client::StartProcess(const std::string& command, const std::string& application,
                          Done<int64_t> done) const {
  std::string body = base::ToJson(StartProcessCommand{command, application});
  Post("zonds/processes", std::move(body), [done = std::move(done)](base::Result<std::string> r) {
    // Only the text of the cause goes into the new message, so callers get something to show, not
    // an error to match against.
    if (r.err) return done({0, base::Errorf("error on start process: {}", r.err.Text())});
    StartProcessResponse resp;
    if (auto e = Decode(r.value, resp)) {
      // The body is quoted beside the decode error because a 200 with an unexpected body is
      // otherwise hard to trace; QuoteBody keeps a large one from flooding the log.
      return done(
          {0, base::Errorf("error on unmarshal response: {}, {}", e.Text(), QuoteBody(r.value))});
    }
    done({resp.RemoteId, {}});
  });
}

void Client::StopProcess(const std::string& command, ErrDone done) const {
  Post("zonds/processes/stop", base::ToJson(StopProcessComand{command}),
       [done = std::move(done)](base::Result<std::string> r) {
         // The content of a 200 answer is ignored, but a failure to read it still counts as a
         // failed stop, since Post hands over the read error with the body.
         done(r.err ? base::Errorf("error on stop process: {}", r.err.Text()) : base::Error{});
       });
}

void Client::CheckProcess(const std::vector<std::string>& commands, ErrDone done) const {
  // The whole list travels in one request, and an empty list is sent too, not skipped.
  Post("zonds/processes/check", base::ToJson(CheckProcessComand{commands}),
       [done = std::move(done)](base::Result<std::string> r) {
         done(r.err ? base::Errorf("error on check process: {}", r.err.Text()) : base::Error{});
       });
}

void Client::GetServerStateLog(int page, int per_page, Done<ServerStateLogPage> done) const {
  // The 0 in the path is the child's name for itself, not its id in the parent's registry; the
  // same convention holds in SystemState::GetServerState.
  Get(fmt::format("servers/0/logs?page={}&per_page={}", page, per_page),
      [done = std::move(done)](base::Result<std::string> r) {
        if (r.err) return done({{}, r.err});
        ServerStateLogPage p;
        if (auto e = Decode(r.value, p))
          return done({{}, base::Wrap("failed to unmarshal response", e)});
        done({std::move(p), {}});
      });
}

void Client::GetUptimePercent(Done<UptimePercet> done) const {
  Get("system/uptime", [done = std::move(done)](base::Result<std::string> r) {
    UptimePercet u;
    // Request and decode failures meet in `e` so that both get the same prefix. A bad body reads
    // "error on get uptime percent: failed to unmarshal response: ..." and a refused request has
    // its own text after that prefix.
    base::Error e = r.err;
    if (!e) {
      if (auto de = Decode(r.value, u)) e = base::Wrap("failed to unmarshal response", de);
    }
    if (e) return done({{}, base::Errorf("error on get uptime percent: {}", e.Text())});
    done({std::move(u), {}});
  });
}

}  // namespace morvo_claster::api_client
