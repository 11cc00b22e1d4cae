// Action latency: how soon a start, stop or restart asked over the machine
// API (/api/v1, the api_key header, HTTP on loopback) reaches the stream's
// loop in a running service, whatever its paced loops are busy with.
// Round after round, one running stream (s1, s2, ... in turn) is stopped,
// started and restarted, each once the previous one has taken effect. Two
// observables per action, both timed from the moment the request is sent:
// - "loop": the time stamp of the line the stream's loop logs as the queued
//   action begins there ("Start process - wait stop blocking", a debug line,
//   before the command is built and spawned; "Stop process" as the stop of a
//   stop or a restart begins, before its SIGTERM). The service runs with its
//   debug log; the log, read from the file its standard output goes to,
//   stamps lines in milliseconds of the wall clock (the local zone), which
//   this program compares with its own wall clock, so each figure is good
//   to about 1 ms. This is the figure the loop answers for.
// - "api": when GET /api/v1/processes/{id}/status, polled on a second
//   connection without a pause, first shows the change: a pid for a start
//   (its spawn included),
//   no pid for a stop, a new pid for a restart. A stop or a restart includes
//   the child's exit and the loop noticing it, which is the readiness of a
//   descriptor and so comes with the loop's pace.
// - "route": the debug line the route logs as it runs on the blocking pool
//   (before it queues the action), to tell the path to the engine from the
//   engine's own part; an action whose "loop" figure is over 10 ms is
//   printed with its "route" figure.
// Prints median, p99 and max per action kind and observable.
// Usage: bench_api_actions port api_key log_file [streams=200] [rounds=50]
#include <time.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using WallClock = std::chrono::system_clock;

namespace {

// One keep-alive connection to the service.
class Conn {
 public:
  Conn(asio::io_context& io, const std::string& port, std::string key)
      : socket_(io), key_(std::move(key)) {
    tcp::resolver r(io);
    asio::connect(socket_, r.resolve("127.0.0.1", port));
    socket_.set_option(tcp::no_delay(true));
  }
  std::string Call(http::verb verb, const std::string& target) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set("api_key", key_);
    req.keep_alive(true);
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buf_, res);
    if (res.result_int() != 200) {
      std::fprintf(stderr, "%s %s: %u %s\n", std::string(http::to_string(verb)).c_str(),
                   target.c_str(), res.result_int(), res.body().c_str());
      std::exit(1);
    }
    return res.body();
  }

 private:
  tcp::socket socket_;
  beast::flat_buffer buf_;
  std::string key_;
};

// The pid in a status answer; 0 when the stream has no child.
int PidOf(const std::string& body) {
  auto at = body.find("\"pid\":");
  return at == std::string::npos ? 0 : std::atoi(body.c_str() + at + 6);
}

// The service's log file, read on as it grows.
class LogTail {
 public:
  explicit LogTail(const std::string& path) : f_(path) {}
  // Waits (up to 10 s) for a line of `message` with the attribute `attr`
  // ("key: value"), and returns its time stamp.
  std::optional<WallClock::time_point> Next(const std::string& message, const std::string& attr) {
    const std::string want_msg = " " + message + " [";
    const std::string want_name = attr;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string line;
    while (std::chrono::steady_clock::now() < give_up) {
      if (!std::getline(f_, line)) {
        f_.clear();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (f_.eof()) {  // a line not yet written to its end
        partial_ += line;
        f_.clear();
        continue;
      }
      line = std::exchange(partial_, {}) + line;
      if (line.find(want_msg) != std::string::npos && line.find(want_name) != std::string::npos)
        return Stamp(line);
    }
    return std::nullopt;
  }
  // Skips what the file holds now.
  void SkipToEnd() {
    f_.clear();
    f_.seekg(0, std::ios::end);
    partial_.clear();
  }

 private:
  // "2026/12/16 [21:58:45.123] ..." in the local zone.
  static WallClock::time_point Stamp(const std::string& line) {
    std::tm tm{};
    int ms = 0;
    std::sscanf(line.c_str(), "%d/%d/%d [%d:%d:%d.%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return WallClock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
  }
  std::ifstream f_;
  std::string partial_;
};

// The 1-, 5- and 15-minute load averages, with their line end.
std::string Load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c + "\n";
}

double Ms(WallClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const std::string& label, std::vector<double> v) {
  if (v.empty()) return std::printf("%-18s no samples\n", label.c_str()), void();
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  };
  std::printf("%-18s n=%-4zu median %7.1f ms  p99 %7.1f ms  max %7.1f ms\n", label.c_str(),
              v.size(), at(0.5), at(0.99), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s port api_key log_file [streams] [rounds]\n", argv[0]);
    return 2;
  }
  std::string port = argv[1], key = argv[2];
  int streams = argc > 4 ? std::atoi(argv[4]) : 200;
  int rounds = argc > 5 ? std::atoi(argv[5]) : 50;
  asio::io_context io;
  Conn act(io, port, key), poll(io, port, key);
  LogTail log(argv[3]);
  std::map<std::string, std::vector<double>> loop_ms, api_ms, route_ms;

  auto status = [&](int id) {
    return PidOf(poll.Call(http::verb::get, "/api/v1/processes/" + std::to_string(id) + "/status"));
  };
  // Sends the action, polls the status until `changed` holds, then reads the
  // loop's log line; both times count from the send.
  auto measure = [&](const char* kind, const char* route, int id, const char* message,
                     auto changed) {
    std::string name = "s" + std::to_string(id);
    log.SkipToEnd();
    auto sent = WallClock::now();
    auto answer = std::async(std::launch::async, [&] {
      act.Call(http::verb::post, "/api/v1/processes/" + std::to_string(id) + "/" + kind);
    });
    int pid = 0;
    auto give_up = sent + std::chrono::seconds(10);
    while (!changed(pid = status(id))) {
      if (WallClock::now() > give_up) {
        std::fprintf(stderr, "%s of %s: no change seen in 10 s\n", kind, name.c_str());
        std::exit(1);
      }
    }
    api_ms[kind].push_back(Ms(WallClock::now() - sent));
    answer.get();
    auto routed = log.Next(route, "id: \"" + std::to_string(id) + "\"");
    auto began = log.Next(message, "name: \"" + name + "\"");
    if (!routed || !began) {
      std::fprintf(stderr, "%s of %s: its log lines are missing\n", kind, name.c_str());
      std::exit(1);
    }
    double route_took = std::max(0.0, Ms(*routed - sent));
    double loop_took = std::max(0.0, Ms(*began - sent));
    route_ms[kind].push_back(route_took);
    loop_ms[kind].push_back(loop_took);
    if (loop_took > 10) {
      std::printf("  slow %-8s of %-5s route %6.1f ms  loop %6.1f ms  load %s", kind, name.c_str(),
                  route_took, loop_took, Load().c_str());
    }
    return pid;
  };

  for (int r = 0; r < rounds; r++) {
    int id = 1 + r % streams;
    int old = status(id);
    if (old == 0) {
      std::fprintf(stderr, "stream %d has no child\n", id);
      return 1;
    }
    measure("stop", "Stop process", id, "Stop process", [](int pid) { return pid == 0; });
    old = measure("start", "Start process", id, "Start process - wait stop blocking",
                  [](int pid) { return pid != 0; });
    measure("restart", "Restart process", id, "Stop process",
            [old](int pid) { return pid != 0 && pid != old; });
  }
  for (const char* kind : {"start", "stop", "restart"}) {
    Report(std::string(kind) + " route", route_ms[kind]);
    Report(std::string(kind) + " loop", loop_ms[kind]);
    Report(std::string(kind) + " api", api_ms[kind]);
  }
  return 0;
}
