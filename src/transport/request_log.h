// The request logger and the cross-origin layer: the first two checks of the
// root router. The logger writes one line per request on standard output
// after the answer is made; no token value ever reaches the line. Both are
// safe from any thread; the logger's writer must be too.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/time.h"
#include "transport/http.h"

namespace transport {

struct RequestLogOptions {
  // Writes one whole line; nullptr writes to standard output, in colour when
  // standard output is a character device (and `color` is then ignored).
  std::function<void(std::string_view)> writer;
  // Wall clock of the line's time stamp (local time); nullptr: the service's.
  std::function<base::Time()> clock;
  // Clock of the elapsed time; nullptr: the service's steady clock.
  std::function<base::Clock::TimePoint()> steady;
  // ANSI colours for a writer of the caller's.
  bool color = false;
};

Middleware RequestLogger(RequestLogOptions o);

bool StdoutIsCharDevice();

// 2026/08/19 18:36:11 "GET http://host/api/x?token= HTTP/1.1" from
// 127.0.0.1:5000 - 200 12B in 1.5ms, with its line feed.
std::string RequestLogLine(const Request& req, const base::Time& at, int status, size_t size,
                           std::chrono::nanoseconds elapsed, bool color);

// The request URI with the value of every "token" query parameter removed
// (the name and "=" stay): "/x?token=abc&a=1" -> "/x?token=&a=1".
std::string RedactTokenValue(std::string_view target);

// 850ns, 12.5µs, 1.234567ms, 2.5s, 1m30s, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// The cross-origin layer: any origin, the methods GET, POST, PUT, DELETE and
// OPTIONS, any request header, no credentials, preflights cached 300 s and
// answered here without calling next.
Middleware Cors();

}  // namespace transport
