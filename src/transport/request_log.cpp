/*
 * Builds two middlewares: one that logs each request with status, size and duration, and one that
 * answers cross-origin questions. RequestLogger notes the time, calls the next handler and then
 * looks at how the response will be produced. A finished response is logged at once; for a
 * postponed one, a streamed request body or a chunked answer it wraps the matching callback, so
 * that the line is written when the missing figures are known. All four ways end in RequestLogLine
 * and the writer. Cors answers preflights itself and adds its headers to other responses before
 * the handler runs.
 */
#include "transport/request_log.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace transport {
namespace {

constexpr std::string_view kReset = "\033[0m";

std::string_view StatusColor(int status) {
  if (status < 200) return "\033[1;34m";  // blue
  if (status < 300) return "\033[1;32m";  // green
  if (status < 400) return "\033[1;36m";  // cyan
  if (status < 500) return "\033[1;33m";  // yellow
  return "\033[1;31m";                    // red
}

std::string_view ElapsedColor(std::chrono::nanoseconds d) {
  using namespace std::chrono_literals;
  if (d < 500ms) return "\033[32m";
  if (d < 5s) return "\033[33m";
  return "\033[31m";
}

// `v` / `unit` with the fraction's trailing zeros dropped.
std::string Fraction(int64_t v, int64_t unit, int digits) {
  // With v = 12500, unit = 1000 and digits = 3 the whole part is 12 and the rest 500, giving
  // "12.5". The padding matters for small rests: 1050 gives 50, padded to "050", hence "1.05" and
  // not "1.5".
  std::string s = std::to_string(v / unit);
  int64_t frac = v % unit;
  if (frac == 0) return s;
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

void WriteStdout(std::string_view line) {
  size_t off = 0;
  // write may take only part of the line, so it is repeated from where it stopped. On an error the
  // rest of the line is given up, and the request goes on.
  while (off < line.size()) {
    ssize_t n = ::write(1, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

constexpr std::array<std::string_view, 5> kCorsMethods = {"GET", "POST", "PUT", "DELETE",
                                                          "OPTIONS"};

bool CorsMethodAllowed(std::string_view m) {
  return std::find(kCorsMethods.begin(), kCorsMethods.end(), m) != kCorsMethods.end();
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A file or a piece source replaces the in-memory body, so its size is taken alone; otherwise the
// response's own text and the shared body add up.
size_t BodySize(const Response& res) {
  if (res.file) return static_cast<size_t>(res.file->size);
  if (res.pieces) return static_cast<size_t>(res.pieces->size);
  return res.body.size() + (res.shared_body ? res.shared_body->size() : 0);
}

// A streamed body's sink that logs the request once its answer is made.
class LoggedSink : public BodySink {
 public:
  LoggedSink(std::shared_ptr<BodySink> inner, std::function<void(const Response&)> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  WorkRunner Runner() const override { return inner_->Runner(); }
  bool Write(std::string_view piece) override { return inner_->Write(piece); }
  void Finish(const base::Error& err, Response& res) override {
    // The inner sink must run first: it fills in the response whose status and size the log reads.
    inner_->Finish(err, res);
    log_(res);
  }

 private:
  std::shared_ptr<BodySink> inner_;
  std::function<void(const Response&)> log_;
};

}  // namespace

bool StdoutIsCharDevice() {
  struct stat st {};
  return ::fstat(1, &st) == 0 && S_ISCHR(st.st_mode);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string sign;
  // The sign is set aside so that the unit is chosen by magnitude: -1500000 ns becomes "-1.5ms".
  if (ns < 0) sign = "-", ns = -ns;
  if (ns < 1'000) return sign + std::to_string(ns) + "ns";
  if (ns < 1'000'000) return sign + Fraction(ns, 1'000, 3) + "µs";
  if (ns < 1'000'000'000) return sign + Fraction(ns, 1'000'000, 6) + "ms";
  constexpr int64_t kSec = 1'000'000'000, kMin = 60 * kSec, kHour = 60 * kMin;
  std::string out = sign;
  if (ns >= kHour) out += std::to_string(ns / kHour) + "h", ns %= kHour;
  // Once hours were written the minutes follow even when zero, so one hour reads "1h0m0s".
  // Comparing with the sign's length keeps a lone "-" from counting as hours. 90 s skips the hours
  // and gives "1m30s".
  if (out.size() > sign.size() || ns >= kMin) out += std::to_string(ns / kMin) + "m", ns %= kMin;
  return out + Fraction(ns, kSec, 9) + "s";
}

std::string RedactTokenValue(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    size_t eq = part.find('=');
    std::string key;
    // The name is compared after decoding, so "%74oken=abc" loses its value too and is logged as
    // "%74oken=". Only the comparison uses the decoded form; the output keeps the spelling of the
    // request.
    if (eq != std::string_view::npos && PercentDecode(part.substr(0, eq), key, true) &&
        key == "token") {
      out += part.substr(0, eq + 1);
    } else {
      out += part;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string RequestLogLine(const Request& req, const base::Time& at, int status, size_t size,
                           std::chrono::nanoseconds elapsed, bool color) {
  // The database text begins with "2026-08-19 18:36:11", the local wall time.
  std::string stamp = at.DbText().substr(0, 19);
  // Only the ten characters of the date are changed, "2026-08-19" to "2026/08/19".
  std::replace(stamp.begin(), stamp.begin() + 10, '-', '/');
  // Three digits at least, so a status still at 0 shows as "000".
  std::string status_text = fmt::format("{:03d}", status);
  std::string took = FormatDuration(elapsed);
  if (color) {
    status_text = fmt::format("{}{}{}", StatusColor(status), status_text, kReset);
    took = fmt::format("{}{}{}", ElapsedColor(elapsed), took, kReset);
  }
  return fmt::format("{} \"{} http://{}{} {}\" from {} - {} {}B in {}\n", stamp, req.method,
                     req.Header("Host"), RedactTokenValue(req.target), req.proto, req.remote_addr,
                     status_text, size, took);
}

Middleware RequestLogger(RequestLogOptions o) {
  // The defaults are filled in once, when the middleware is built; the handlers then carry copies
  // of the completed options.
  if (!o.writer) {
    o.writer = WriteStdout;
    o.color = StdoutIsCharDevice();
  }
  if (!o.clock) o.clock = [] { return base::Time::Now(); };
  if (!o.steady) o.steady = [] { return base::Clock::System()->Now(); };
  return [o](Handler next) -> Handler {
    return [o, next = std::move(next)](const Request& req, Response& res) {
      base::Time at = o.clock();
      auto start = o.steady();
      next(req, res);
      // The handler has returned but its answer comes later, so status and size are not known yet.
      // Two callbacks are wrapped, one inside the other, to reach the moment the response is
      // filled. Request and options are captured by copy, since this call's references may be gone
      // by then.
      if (res.later) {
        // The line is written once the answer is complete.
        res.later = [o, req, at, start, inner = std::move(res.later)](Response::Finish finish) {
          inner([o, req, at, start, finish](Response::Fill fill) {
            finish([o, req, at, start, fill](Response& r) {
              // The original fill runs before the status and size are read; it may be empty. The
              // time is taken after it, so it includes the wait for the answer.
              if (fill) fill(r);
              auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(o.steady() - start);
              o.writer(RequestLogLine(req, at, r.status, BodySize(r), took, o.color));
            });
          });
        };
        return;
      }
      if (res.body_sink) {
        // The answer of a streamed body is known once the body has arrived.
        Request head = req;
        // The old sink is moved into the wrapper, which passes the pieces on unchanged and takes
        // its place in the response.
        res.body_sink = std::make_shared<LoggedSink>(
            std::move(res.body_sink), [o, head = std::move(head), at, start](const Response& r) {
              auto elapsed =
                  std::chrono::duration_cast<std::chrono::nanoseconds>(o.steady() - start);
              o.writer(RequestLogLine(head, at, r.status, BodySize(r), elapsed, o.color));
            });
        return;
      }
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(o.steady() - start);
      // The duration was taken just above, so for a chunked answer it covers the handler and not
      // the making of the pieces.
      if (res.pieces && res.pieces->chunked) {
        // A body of no length known beforehand: the line is written, with
        // the bytes made, once the pieces are let go after the answer.
        struct Made {
          std::function<void(size_t)> log;
          size_t bytes = 0;
          // Runs when the last owner lets go, which also covers an answer abandoned halfway: the
          // line then shows the bytes made so far.
          ~Made() { log(bytes); }
        };
        auto made = std::make_shared<Made>();
        made->log = [o, req, at, status = res.status, elapsed](size_t bytes) {
          o.writer(RequestLogLine(req, at, status, bytes, elapsed, o.color));
        };
        // The shared pointer lets copies of this function count into one total and write one line.
        // Dropping the function is what triggers the log, so made must not be kept anywhere else.
        res.pieces->next = [made, inner = std::move(res.pieces->next)](std::string& piece) {
          size_t before = piece.size();
          bool more = inner(piece);
          // Counts only what this call added, as the string may already hold text.
          made->bytes += piece.size() - before;
          return more;
        };
        return;
      }
      o.writer(RequestLogLine(req, at, res.status, BodySize(res), elapsed, o.color));
    };
  };
}

Middleware Cors() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](const Request& req, Response& res) {
      std::string_view origin = req.Header("Origin");
      std::string_view want_method = req.Header("Access-Control-Request-Method");
      // A preflight is an OPTIONS request with both headers; a plain OPTIONS request goes on to
      // the next handler.
      if (req.method == "OPTIONS" && !origin.empty() && !want_method.empty()) {
        res.status = 200;
        // Caches are told that the answer depends on these request headers, even when the method
        // is refused below.
        res.AddHeader("Vary", "Origin");
        res.AddHeader("Vary", "Access-Control-Request-Method");
        res.AddHeader("Vary", "Access-Control-Request-Headers");
        std::string method = Upper(want_method);
        // A refusal is still a 200, but without the allow headers, and their absence makes the
        // browser block the real request.
        if (!CorsMethodAllowed(method)) return;
        res.SetHeader("Access-Control-Allow-Origin", "*");
        res.SetHeader("Access-Control-Allow-Methods", method);
        std::string allow_headers;
        std::string_view list = req.Header("Access-Control-Request-Headers");
        while (!list.empty()) {
          size_t comma = list.find(',');
          std::string_view h = Trim(list.substr(0, comma));
          // Empty list items are skipped, so "a,,b" yields two names and no stray comma.
          if (!h.empty()) {
            if (!allow_headers.empty()) allow_headers += ", ";
            allow_headers += CanonicalHeaderKey(h);
          }
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
        if (!allow_headers.empty()) res.SetHeader("Access-Control-Allow-Headers", allow_headers);
        res.SetHeader("Access-Control-Max-Age", "300");
        return;
      }
      // Set before the handler runs, so that its error answers carry the headers too. Vary is
      // added even without an Origin, since a cache could otherwise reuse that answer for a
      // cross-origin request.
      res.AddHeader("Vary", "Origin");
      if (!origin.empty() && CorsMethodAllowed(req.method)) {
        res.SetHeader("Access-Control-Allow-Origin", "*");
      }
      next(req, res);
    };
  };
}

}  // namespace transport
