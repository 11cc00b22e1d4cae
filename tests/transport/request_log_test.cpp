/*
 * Checks the request log from its parts up to the finished line: hiding token values in a URI,
 * writing durations, and the middleware that joins both with the response. The writer and both
 * clocks are replaced through the options, which makes the whole line predictable.
 */
#include "transport/request_log.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace transport {
namespace {

using namespace std::chrono_literals;

TEST(RequestLog, RedactsOnlyTheTokenValue) {
  // The parameter name is compared after percent-decoding, so to%6Ben counts as token, yet the
  // output keeps the original spelling. Only whole names match, which leaves tokens and mytoken
  // alone.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/ws?token=eyJabc.def.ghi", "/ws?token="},
      {"/api/files/download/tmp/?a=1&token=secret&b=2", "/api/files/download/tmp/?a=1&token=&b=2"},
      {"/x?to%6Ben=secret", "/x?to%6Ben="},
      {"/x?token=a&token=b", "/x?token=&token="},
      {"/x?tokens=keep&mytoken=keep", "/x?tokens=keep&mytoken=keep"},
      {"/x?token", "/x?token"},
      {"/plain", "/plain"},
      {"/x?", "/x?"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactTokenValue(c.in), c.want) << c.in;
}

TEST(RequestLog, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0ns"},     {850ns, "850ns"}, {12500ns, "12.5µs"}, {1234567ns, "1.234567ms"},
      {2500ms, "2.5s"}, {90s, "1m30s"},   {3600s, "1h0m0s"},   {1s, "1s"},
  };
  // Below a minute the largest fitting unit takes a decimal fraction; from a minute up, smaller
  // units are written out even when zero, as in 1h0m0s.
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(RequestLog, LineThroughTheMiddleware) {
  std::vector<std::string> lines;
  auto steady = std::chrono::steady_clock::time_point{};
  RequestLogOptions o;
  o.writer = [&](std::string_view l) { lines.emplace_back(l); };
  // 2026-08-19 18:36:11.042 at UTC+2.
  o.clock = [] { return base::Time(base::SysTime(std::chrono::seconds(1787157371) + 42ms), 7200); };
  // Each reading returns the current value and then moves on by 1500us, so two readings around the
  // handler give the 1.5ms in the line.
  o.steady = [&] {
    auto t = steady;
    steady += 1500us;
    return t;
  };
  Handler h = RequestLogger(o)([](const Request&, Response& res) {
    res.status = 401;
    res.body = "Unauthorized\n";
  });
  Response res;
  h(testing::MakeRequest("GET", "/ws?token=eyJ.secret.sig&x=1"), res);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "2026/08/19 18:36:11 \"GET http://example.test/ws?token=&x=1 HTTP/1.1\" from "
            "192.0.2.7:40000 - 401 13B in 1.5ms\n");

  o.color = true;
  lines.clear();
  // The options changed, so the middleware is built anew. The empty handler leaves res untouched,
  // which is why 401 and the 13 bytes of "Unauthorized\n" appear again.
  RequestLogger(o)([](const Request&, Response&) {})(testing::MakeRequest("POST", "/a"), res);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "2026/08/19 18:36:11 \"POST http://example.test/a HTTP/1.1\" from 192.0.2.7:40000 - "
            "\033[1;33m401\033[0m 13B in \033[32m1.5ms\033[0m\n");
}

}  // namespace
}  // namespace transport
