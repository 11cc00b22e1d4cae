// The HTTP request and response as handlers see them: plain records with no
// network types, so handlers and request checks are ordinary functions that
// tests call directly. Value types; a Request is read-only once routed, a
// Response belongs to the one request task that fills it.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace transport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (compared without regard to case), or "".
std::string_view FindHeader(const HeaderList& headers, std::string_view name);

struct Request {
  std::string method;  // upper case as sent: "GET"
  std::string target;  // the request URI as sent: "/api/x?token=..."
  std::string path;    // the decoded path of target: "/api/x"
  std::string query;   // the raw query after "?", maybe empty
  std::string proto = "HTTP/1.1";
  std::string remote_addr;  // "127.0.0.1:51234"
  HeaderList headers;
  std::string body;
  // Path parameters of the route, filled by the router: "id" -> "7".
  std::map<std::string, std::string, std::less<>> params;

  std::string_view Header(std::string_view name) const { return FindHeader(headers, name); }
  // Sets target, path and query from a request URI in origin form ("/a?b");
  // false when the path holds a malformed escape.
  bool SetTarget(std::string_view uri);
  // The path parameter, or "" when the route has none of that name.
  std::string_view Param(std::string_view name) const;
  // The decoded value of the first query parameter `name`, or "".
  std::string Query(std::string_view name) const;
};

// Hands the connection of a request over to another protocol (the WebSocket
// upgrade). Its contents are known only to the server and the code that
// takes connections over.
struct Takeover;

struct Response;

// Runs blocking work off the loops on threads of its own: calls `work` once,
// later, on one of them, and never on the caller's thread. A part whose disk
// work may hang (a stalled mount) hands one over so that the work holds its
// threads, never the shared blocking pool that supervision, settings and the
// heartbeat need.
using WorkRunner = std::function<void(std::function<void()> work)>;

// Takes the body of a streamed route (Router::HandleStreamed) piece by piece
// as it arrives, so that a body of any size costs a bounded amount of
// memory. The route's handler makes it and hands it over in
// Response::body_sink; the server then calls Write for each piece in order
// and Finish once, one call at a time, where Runner says. A sink dropped
// without Finish (the client went away or fell silent) must leave nothing
// behind; its last reference is dropped there too.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Where Write, Finish and the destructor run; empty (the default): the
  // blocking pool.
  virtual WorkRunner Runner() const { return {}; }
  // The next piece of the body. false: no more is wanted (the answer is
  // settled); the server stops reading, calls Finish and closes the
  // connection after the answer.
  virtual bool Write(std::string_view piece) = 0;
  // The body has ended: read whole, stopped by Write, or not read because it
  // is too large (`err` "request body too large"). Fills the answer.
  virtual void Finish(const base::Error& err, Response& res) = 0;
};

// A response body sent from an open file: `size` bytes of `fd` from its
// start, read piece by piece as the connection takes them. `keep` owns the
// descriptor and is released when the answer is done. The reads and the
// release run on `runner`, or on the blocking pool when it is empty.
struct ResponseFile {
  int fd = -1;
  uint64_t size = 0;
  std::shared_ptr<const void> keep;
  WorkRunner runner;
};

// A response body made piece by piece as the connection takes it, for an
// answer of any size read from storage: each call of `next` appends the
// next piece (a bounded one) to its argument and returns false once the
// body is complete. `size` is the body's whole length, sent as
// Content-Length, so `next` must give exactly that many bytes; a body that
// ends short (or a `next` that throws) ends the connection. A `chunked`
// body has no length known beforehand: it is sent with chunked framing (to
// an HTTP/1.0 client: up to the connection's close), and `size` is not
// used. The calls and the release of `next` run on `runner`, or on the
// server's storage pool when it is empty, one at a time.
struct ResponsePieces {
  uint64_t size = 0;
  std::function<bool(std::string& piece)> next;
  WorkRunner runner;
  bool chunked = false;
};

struct Response {
  // Completes a response that is answered later (Response::later).
  using Fill = std::function<void(Response&)>;
  using Finish = std::function<void(Fill)>;

  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the server calls it with the connection instead of writing
  // this response.
  std::function<void(Takeover&)> takeover;
  // Set by a handler whose answer needs a reply from elsewhere (a child
  // server): the server calls it once with `finish` and waits, holding no
  // thread; the work calls `finish` once, from any thread, with what
  // completes this response (whatever the checks already set stays), and
  // the server then writes it.
  std::function<void(Finish)> later;
  // Set by the handler of a streamed route that takes the request's body.
  std::shared_ptr<BodySink> body_sink;
  // When set, the body is this file's content (with its length as
  // Content-Length) instead of `body`.
  std::optional<ResponseFile> file;
  // When set (and no file is), the body is made by these pieces instead of
  // `body`.
  std::optional<ResponsePieces> pieces;
  // When set, the body is this text followed by `body`: an answer encoded
  // once and sent to many is never copied per request.
  std::shared_ptr<const std::string> shared_body;

  std::string_view Header(std::string_view name) const { return FindHeader(headers, name); }
  // Replaces every value of `name` with `value`.
  void SetHeader(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void AddHeader(std::string_view name, std::string_view value);
};

using Handler = std::function<void(const Request&, Response&)>;
// A request check: takes the next handler and returns a handler that runs
// the check and then, when it passes, calls next with the same request.
using Middleware = std::function<Handler(Handler next)>;

// The standard reason phrase of an HTTP status code, or "" when it has none.
std::string_view StatusText(int status);

// A plain-text error: "text/plain; charset=utf-8", "X-Content-Type-Options"
// "nosniff" and the message followed by a line feed.
void WritePlainError(Response& res, std::string_view message, int status);
// A JSON body: "application/json" and the JSON text followed by a line feed.
void WriteJsonBody(Response& res, int status, std::string json);
// The same for a shared text, which the answer holds instead of a copy.
void WriteJsonBody(Response& res, int status, std::shared_ptr<const std::string> json);

// "content-type" -> "Content-Type": the first letter and each letter after
// "-" in upper case, the others in lower case.
std::string CanonicalHeaderKey(std::string_view name);

// Percent-decoding of a URL component ("+" stays "+" unless plus_is_space).
// Fails (returns false) on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space);

}  // namespace transport
