// The real program's life as an operator sees it: a stop signal ends it in
// order with everything stored, and running out of descriptors costs single
// starts and connections, never the service.
#include <dirent.h>
#include <errno.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "database/sqlite.h"
#include "testutil/children.h"
#include "testutil/eventually.h"
#include "testutil/free_port.h"
#include "testutil/http_client.h"
#include "testutil/service_process.h"
#include "testutil/slurp.h"

namespace lifecycle_e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testutil::Eventually;
using testutil::Slurp;

constexpr const char* kApiKey = "lifecycle-key";
// Each check asks the service or scans /proc: twenty times a second.
constexpr auto kPoll = 50ms;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// Whether the line of `text` that starts at `at` and ends at `end` is one of
// the service's own log lines ("2026/12/17 [...").
bool IsLogLine(const std::string& text, size_t at, size_t end) {
  return end - at > 5 && std::isdigit(static_cast<unsigned char>(text[at])) && text[at + 4] == '/';
}

// The service's own log lines in `text`: those that begin with a date.
size_t LogLines(const std::string& text) {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (IsLogLine(text, at, end)) n++;
    at = end + 1;
  }
  return n;
}

// The sanitizer report that starts at `at`: its first `lines` lines, leaving
// out the service's own log lines that another thread wrote between them.
std::string SanitizerReport(const std::string& text, size_t at, int lines) {
  std::string report;
  while (lines > 0 && at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (!IsLogLine(text, at, end)) {
      report.append(text, at, end - at).push_back('\n');
      lines--;
    }
    at = end + 1;
  }
  return report;
}

using testutil::FreePort;

using testutil::ConnectLoopback;

// One request with the API key on a connection of its own; the status, or
// -1 when the service did not answer.
int Request(int port, const std::string& method, const std::string& path) {
  return testutil::HttpCall(port, method, path, {fmt::format("api_key: {}", kApiKey)}, "", 20s)
      .status;
}

// Whether the service has closed the connection (without waiting).
bool Closed(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The bytes a process has written so far, or -1 when it cannot be read.
int64_t Written(int pid) {
  std::string io;
  try {
    io = Slurp(fs::path("/proc") / std::to_string(pid) / "io");
  } catch (const std::exception&) {
    return -1;  // the process ended while it was read
  }
  size_t at = io.find("wchar: ");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// Every process whose command line holds `marker`, wherever it went.
std::vector<int> ProcessesWith(const std::string& marker) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  while (auto* e = d ? ::readdir(d) : nullptr) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    std::string args, stat;
    try {
      args = Slurp(fs::path("/proc") / e->d_name / "cmdline");
      stat = Slurp(fs::path("/proc") / e->d_name / "stat");
    } catch (const std::exception&) {
      continue;  // the process ended while it was read
    }
    bool zombie = stat.find(") Z ") != std::string::npos;
    if (!zombie && args.find(marker) != std::string::npos) out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ffv_life.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // "-end": no other test process's marker is a prefix of this one.
    marker_ = fmt::format("ffv-life-{}-end", ::getpid());
    port_ = FreePort();
  }
  void TearDown() override {
    service_.Kill();
    for (int pid : ProcessesWith(marker_)) ::kill(pid, SIGKILL);
    fs::remove_all(dir_);
  }

  // A stream running `script` in /bin/sh (profile 1) or the ffmpeg profile 2.
  json::value Stream(int id, int profile, bool active = true, int restart_time = -1) {
    return {{"id", id},
            {"name", fmt::format("s{}", id)},
            {"profile", profile},
            {"is_active", active},
            {"restart_time", restart_time}};
  }
  // The configuration: /bin/sh runs `script` (marked, so that the test finds
  // what is left of it); profile 2 runs a real ffmpeg.
  void WriteConfig(const std::string& script, json::array streams) {
    std::string sh = fmt::format("-c \"{} # {}\"", script, marker_);
    std::string ffmpeg = fmt::format(
        "ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc=size=64x48:rate=10 -metadata "
        "title={} -f null -",
        marker_);
    json::object cfg{
        {"user", "u"},
        {"password", "p"},
        {"db_path", (dir_ / "db.sqlite").string()},
        {"listen", fmt::format("127.0.0.1:{}", port_)},
        {"api_key", kApiKey},
        {"application", "ffmpeg"},
        {"alternative_applications", {{"apl", json::array{{{"id", 1}, {"path", "/bin/sh"}}}}}},
        {"process", std::move(streams)},
        {"profiles",
         json::array{
             {{"id", 1}, {"profile", {{"name", "sh"}, {"command", sh}, {"application", 1}}}},
             {{"id", 2}, {"profile", {{"name", "ffmpeg"}, {"command", ffmpeg}}}}}},
    };
    std::ofstream(dir_ / "config.json") << json::serialize(cfg);
  }
  // Starts the service, optionally with a hard limit of open descriptors,
  // and waits until it answers.
  void Launch(rlim_t descriptors = 0) {
    testutil::Launch l{.argv = {FFV_BINARY, (dir_ / "config.json").string()},
                       .output = dir_ / "out.log"};
    if (descriptors) {
      l.descriptors = descriptors;
      // UBSan's vptr check needs a pipe to read an object's type; without
      // descriptors it reports every virtual call. It may go on (the build
      // lets that one check recover), and the test tells those reports
      // from real ones.
      std::string ubsan = getenv("UBSAN_OPTIONS") ? getenv("UBSAN_OPTIONS") : "";
      l.env["UBSAN_OPTIONS"] = ubsan + ":halt_on_error=0";
    }
    ASSERT_TRUE(service_.Start(l));
    ASSERT_TRUE(Eventually([&] { return Request(port_, "GET", "/api/v1/processes/status") == 200; },
                           60s, kPoll))
        << Output();
  }
  // The exit status, or -1 when the service did not end within `bound`.
  int Wait(std::chrono::seconds bound) { return service_.Wait(bound); }
  std::string Output() const { return service_.Output(); }
  // The first row's first column of a query on the service's database.
  std::string Query(const std::string& sql) const {
    auto [conn, err] = database::Connection::Open((dir_ / "db.sqlite").string(),
                                                  database::Connection::Mode::kExisting, 5000);
    if (err) return "error: " + err.Text();
    auto [text, qerr] = conn->QueryText(sql);
    return qerr ? "error: " + qerr.Text() : text;
  }
  int64_t Number(const std::string& sql) const {
    std::string text = Query(sql);
    return text.empty() || text.starts_with("error") ? -1 : std::stoll(text);
  }
  // The row count of every table of the database, as one text.
  std::string RowCounts() const {
    std::string out;
    std::string tables = Query("SELECT group_concat(name) FROM sqlite_master WHERE type='table'");
    for (size_t at = 0; at < tables.size();) {
      size_t end = std::min(tables.find(',', at), tables.size());
      std::string name = tables.substr(at, end - at);
      out += name + "=" + Query("SELECT COUNT(*) FROM " + name) + " ";
      at = end + 1;
    }
    return out;
  }

  fs::path dir_;
  std::string marker_;
  int port_ = 0;
  testutil::ServiceProcess service_;
};

// Each shell prints numbered lines as fast as the service takes them; at
// SIGTERM it prints the last number it reached and exits.
constexpr const char* kCounter =
    "trap 'echo bye $i; exit 0' TERM; i=0; while :; do i=$((i+1)); echo line $i; done";

// SIGHUP (a closed terminal) and SIGQUIT stop the service as SIGTERM does.
TEST_F(LifecycleTest, AStopSignalStopsEveryChildAndStoresEverything) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(sig));
    fs::remove(dir_ / "db.sqlite");
    WriteConfig(kCounter, {Stream(1, 1), Stream(2, 1), Stream(3, 2)});
    Launch();
    ASSERT_TRUE(Eventually([&] { return ProcessesWith(marker_).size() == 3; }, 30s, kPoll))
        << Output();
    // Lines are flowing: every child has written output, the shells
    // together more than a pipe holds (64 KiB), so the service has been
    // reading them (and some are still only batched, not yet stored).
    ASSERT_TRUE(Eventually(
        [&] {
          auto pids = ProcessesWith(marker_);
          int64_t total = 0;
          for (int pid : pids) {
            int64_t n = Written(pid);
            if (n <= 0) return false;
            total += n;
          }
          return pids.size() == 3 && total > 64 * 1024;
        },
        30s, kPoll))
        << Output();
    service_.Signal(sig);
    EXPECT_EQ(Wait(30s), 0) << Output();
    EXPECT_TRUE(ProcessesWith(marker_).empty());
    std::string out = Output();
    EXPECT_NE(out.find("Stop server"), std::string::npos) << out;
    EXPECT_NE(out.find("Server stopped"), std::string::npos) << out;

    // Every line a shell printed before it ended is stored, none twice: the
    // numbers run from 1 without a gap to the last one, and its "bye" (the
    // number it reached, one more when the signal came between counting and
    // printing) comes after them. A shell still blocked on its full pipe when
    // the stop wait ran out (a slow, sanitized build) is killed before its
    // "bye"; what it printed must still all be there.
    for (int id : {1, 2}) {
      std::string bye = Query(
          fmt::format("SELECT message FROM logs WHERE source_id={} AND message LIKE 'bye %'", id));
      int64_t last = Number(fmt::format(
          "SELECT MAX(CAST(substr(message, 6) AS INTEGER)) FROM logs WHERE source_id={} AND "
          "message LIKE 'line %'",
          id));
      EXPECT_GT(last, 0) << id;
      bool said_bye = bye.starts_with("bye ");
      if (said_bye) {
        int64_t reached = std::stoll(bye.substr(4));
        EXPECT_TRUE(reached == last || reached == last + 1) << id << ": " << reached << " " << last;
      }
      EXPECT_EQ(Number(fmt::format("SELECT COUNT(DISTINCT message) FROM logs WHERE source_id={} "
                                   "AND message LIKE 'line %'",
                                   id)),
                last)
          << id;
      // Besides them: the start line, "bye" and the end line.
      EXPECT_EQ(Number(fmt::format("SELECT COUNT(*) FROM logs WHERE source_id={}", id)),
                last + (said_bye ? 3 : 2))
          << id;
    }
    // Every run has its end and the end its report.
    for (int id : {1, 2, 3}) {
      EXPECT_EQ(Number(fmt::format("SELECT COUNT(*) FROM stream_events WHERE source_id={} AND "
                                   "event=1",
                                   id)),
                1)
          << id;
      EXPECT_EQ(Number(fmt::format(
                    "SELECT COUNT(*) FROM stream_events WHERE source_id={} AND event=2", id)),
                1)
          << id;
      EXPECT_EQ(Query(fmt::format(
                    "SELECT message FROM logs WHERE source_id={} ORDER BY id DESC LIMIT 1", id)),
                "Process stopped")
          << id;
      EXPECT_GT(Number(fmt::format("SELECT COUNT(*) FROM reports r JOIN stream_events e ON "
                                   "r.stream_event_id = e.id WHERE e.source_id={} AND "
                                   "r.message = 'Process stopped'",
                                   id)),
                0)
          << id;
    }
    // The configuration keeps the streams active for the next start.
    auto cfg = json::parse(Slurp(dir_ / "config.json"));
    for (const auto& s : cfg.at("process").as_array()) EXPECT_EQ(s.at("is_active"), true);
  }
}

TEST_F(LifecycleTest, RunningOutOfDescriptorsCostsStartsAndConnectionsNotTheService) {
  // A stream that ends every second and is started again a second later.
  WriteConfig("sleep 1", {Stream(1, 1, true, 1)});
  Launch(256);
  ASSERT_TRUE(Eventually(
      [&] { return Number("SELECT COUNT(*) FROM stream_events WHERE event=1") >= 2; }, 30s, kPoll))
      << Output();

  // Idle connections take the service's descriptors until it refuses the
  // rest; the stream's own, freed at its exit, go the same way.
  std::vector<int> held;
  for (int i = 0; i < 400; i++) {
    int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
  }
  size_t refused = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        for (auto it = held.begin(); it != held.end();) {
          if (!Closed(*it)) {
            ++it;
            continue;
          }
          ::close(*it);
          it = held.erase(it);
          refused++;
        }
        return refused >= 400 - 256;
      },
      30s, kPoll))
      << refused << " refused";
  // A start without descriptors fails with a clear error; the service goes
  // on. Connections keep coming, so that the descriptors a run frees at its
  // end are taken before the next start.
  // (A state reading may meet the shortage first: its line names the same
  // cause, so the wait is for the start's own error.)
  ASSERT_TRUE(Eventually(
      [&] {
        held.push_back(ConnectLoopback(port_));
        std::string out = Output();
        return out.find("error on get stdout pipe: too many open files") != std::string::npos ||
               out.find("error on get stderr pipe: too many open files") != std::string::npos;
      },
      30s, kPoll))
      << Output();
  // Refusals are logged once per shortage, however many come: a few lines a
  // second at most.
  const std::string kWarning = "http server: out of descriptors, refusing connections";
  std::string out = Output();
  size_t warned = Occurrences(out, kWarning);
  EXPECT_GE(warned, 1u);
  auto began = Clock::now();
  // Fifty more are refused: the service closes them with no request sent.
  // One still open after 10 s was accepted (one may take a descriptor a run
  // has just freed): an accepted connection waits 30 s for its request.
  std::vector<int> fresh;
  for (int i = 0; i < 50; i++) fresh.push_back(ConnectLoopback(port_));
  int closed = 0;
  Eventually(
      [&] {
        for (auto it = fresh.begin(); it != fresh.end();) {
          if (*it < 0 || !Closed(*it)) {
            ++it;
            continue;
          }
          ::close(*it);
          it = fresh.erase(it);
          closed++;
        }
        return closed == 50;
      },
      10s, kPoll);
  held.insert(held.end(), fresh.begin(), fresh.end());
  EXPECT_GE(closed, 40);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count() + 1;
  EXPECT_LE(Occurrences(Output(), kWarning), warned + 2 * seconds);
  // The stream's own restart lines and the 1-s metrics error go on: a few
  // lines a second, not one per refused connection. (Sanitizer reports in
  // the output are not the service's lines.)
  EXPECT_LE(LogLines(Output()), LogLines(out) + 8 * seconds);

  // With the descriptors back the service answers again and the stream starts.
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(Eventually([&] { return Request(port_, "GET", "/api/v1/processes/status") == 200; },
                         30s, kPoll))
      << "exit " << Wait(std::chrono::seconds(0)) << "\n"
      << Output();
  EXPECT_NE(Output().find("http server: accepting connections again"), std::string::npos);
  int64_t starts = Number("SELECT COUNT(*) FROM stream_events WHERE event=1");
  EXPECT_EQ(Request(port_, "POST", "/api/v1/processes/1/start"), 200);
  EXPECT_TRUE(Eventually(
      [&] { return Number("SELECT COUNT(*) FROM stream_events WHERE event=1") > starts; }, 30s,
      kPoll));

  // The only sanitizer reports allowed are the vptr check's misfires: an
  // object it could not read for want of a pipe. A real bad object would be
  // readable (heap memory stays mapped) and its bytes printed. The service's
  // threads go on logging while a report is written, so its lines may come
  // between the report's.
  out = Output();
  for (size_t at = out.find("runtime error:"); at != std::string::npos;
       at = out.find("runtime error:", at + 1)) {
    std::string report = SanitizerReport(out, at, 3);
    EXPECT_NE(report.find("object has invalid vptr"), std::string::npos) << report;
    EXPECT_NE(report.find("<memory cannot be printed>"), std::string::npos) << report;
  }
}

// However the service ends, kill -9 included (the OOM killer), none of its
// children runs on without it.
TEST_F(LifecycleTest, AKilledServiceLeavesNoChildBehind) {
  json::array streams;
  for (int id = 1; id <= 10; id++) streams.push_back(Stream(id, 2));
  WriteConfig("", std::move(streams));
  Launch();
  ASSERT_TRUE(Eventually([&] { return ProcessesWith(marker_).size() == 10; }, 60s, kPoll))
      << Output();
  service_.Signal(SIGKILL);
  EXPECT_EQ(Wait(30s), 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return ProcessesWith(marker_).empty(); }, 15s, kPoll))
      << ProcessesWith(marker_).size() << " left";
}

// A second copy started on the same configuration ends at once with exit 1
// and the reason, before it has touched the database, started a child or
// called a child server; the first goes on as before.
TEST_F(LifecycleTest, ASecondInstanceOnTheSameConfigurationChangesNothing) {
  WriteConfig("sleep 600", {Stream(1, 1)});
  Launch();
  ASSERT_TRUE(Eventually([&] { return ProcessesWith(marker_).size() == 1; }, 30s, kPoll))
      << Output();
  ASSERT_TRUE(Eventually(
      [&] { return Number("SELECT COUNT(*) FROM stream_events WHERE event=1") == 1; }, 30s, kPoll));
  // The start's line comes with the receiver's next store, which on a busy
  // machine may fall after the counts below: the first copy writes nothing
  // more once it is in (its child prints nothing).
  ASSERT_TRUE(Eventually([&] { return Number("SELECT COUNT(*) FROM logs") == 1; }, 30s, kPoll));
  std::vector<int> running = ProcessesWith(marker_);
  // The configuration now also names a child server, which the second copy
  // would dial at its start: a listener the test watches.
  int child_server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(child_server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(child_server, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(child_server, reinterpret_cast<sockaddr*>(&a), &len);
  auto cfg = json::parse(Slurp(dir_ / "config.json")).as_object();
  cfg["servers"] = {{"Servers", json::array{{{"id", 7},
                                             {"name", "child"},
                                             {"ip", "127.0.0.1"},
                                             {"port", ntohs(a.sin_port)},
                                             {"api_key", "child-key"}}}}};
  std::ofstream(dir_ / "config.json") << json::serialize(cfg);
  const std::string config_text = Slurp(dir_ / "config.json");
  const std::string before = RowCounts();

  testutil::ServiceProcess second;
  ASSERT_TRUE(second.Start(
      {.argv = {FFV_BINARY, (dir_ / "config.json").string()}, .output = dir_ / "second.log"}));
  EXPECT_EQ(second.Wait(15s), 1) << second.Output();
  EXPECT_NE(second.Output().find("another instance is running: " + (dir_ / "config.json").string() +
                                 ".lock"),
            std::string::npos)
      << second.Output();

  EXPECT_EQ(RowCounts(), before);
  EXPECT_EQ(Slurp(dir_ / "config.json"), config_text);
  EXPECT_EQ(ProcessesWith(marker_), running);
  // A connection it made would wait in the backlog.
  EXPECT_LT(::accept(child_server, nullptr, nullptr), 0);
  ::close(child_server);
  EXPECT_EQ(Request(port_, "GET", "/api/v1/processes/status"), 200);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM stream_events WHERE event=1"), "1");
}

// Tasks of the user `uid` on the host, threads included: what its process
// limit counts.
size_t TasksOf(uid_t uid) {
  size_t n = 0;
  DIR* d = ::opendir("/proc");
  while (auto* e = d ? ::readdir(d) : nullptr) {
    if (std::atoi(e->d_name) <= 0) continue;
    std::string status = testutil::ReadProcFile(fmt::format("/proc/{}/status", e->d_name));
    size_t at = status.find("\nUid:");
    size_t threads = status.find("\nThreads:");
    if (at == std::string::npos || threads == std::string::npos) continue;
    if (static_cast<uid_t>(std::atoi(status.c_str() + at + 5)) == uid) {
      n += static_cast<size_t>(std::atoi(status.c_str() + threads + 9));
    }
  }
  if (d) ::closedir(d);
  return n;
}

// Sets the soft process limit of `pid` (which runs as `uid` and inherited
// this process's hard limit) to `soft`, at most the hard one, from a
// process of that user: the test's root may lack CAP_SYS_RESOURCE, which
// changing another user's limits, or raising a hard one, needs. Whether it
// was set.
bool SetProcessLimit(pid_t pid, uid_t uid, rlim_t soft) {
  rlimit own{};
  ::getrlimit(RLIMIT_NPROC, &own);
  pid_t helper = ::fork();
  if (helper == 0) {
    rlimit lim{std::min(soft, own.rlim_max), own.rlim_max};
    bool ok = ::setgid(uid) == 0 && ::setuid(uid) == 0 &&
              ::prlimit(pid, RLIMIT_NPROC, &lim, nullptr) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = -1;
  return helper > 0 && ::waitpid(helper, &status, 0) == helper && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Starts the system refuses at the process limit each leave their cause in
// the stream's own log and its report, and are tried again after
// restart_time: once the limit is lifted, every stream runs. The limit is
// the kernel's: the service runs as an unprivileged user (root's processes
// are not held to it).
TEST_F(LifecycleTest, StartsRefusedAtTheProcessLimitRunOnceItIsLifted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  const uid_t kNobody = 65534;
  constexpr int kStreams = 20;
  json::array streams;
  for (int id = 1; id <= kStreams; id++) {
    auto s = Stream(id, 1, /*active=*/false, /*restart_time=*/2);
    s.as_object()["restart_limit"] = 1000;
    streams.push_back(std::move(s));
  }
  WriteConfig("exec sleep 600", std::move(streams));
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    ::chown(e.path().c_str(), kNobody, kNobody);
  }
  ::chown(dir_.c_str(), kNobody, kNobody);
  ASSERT_TRUE(service_.Start(
      {.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                "--inh-caps=-all", FFV_BINARY, (dir_ / "config.json").string()},
       .output = dir_ / "out.log"}));
  ASSERT_TRUE(Eventually([&] { return Request(port_, "GET", "/api/v1/processes/status") == 200; },
                         60s, kPoll))
      << Output();

  // Room for a dozen children beyond what the user runs now.
  ASSERT_TRUE(SetProcessLimit(service_.Pid(), kNobody, TasksOf(kNobody) + 12));
  for (int id = 1; id <= kStreams; id++) {
    ASSERT_EQ(Request(port_, "POST", fmt::format("/api/v1/processes/{}/start", id)), 200);
  }
  const std::string kCause =
      "error on start cmd process: fork/exec /bin/sh: resource temporarily unavailable";
  auto refused = [&] {
    return Number(
        fmt::format("SELECT COUNT(DISTINCT source_id) FROM logs WHERE message = '{}'", kCause));
  };
  auto running = [&] { return testutil::ChildrenOf(service_.Pid(), "").size(); };
  // Every stream either runs or has its refusal stored.
  ASSERT_TRUE(Eventually(
      [&] { return refused() > 0 && running() + static_cast<size_t>(refused()) >= kStreams; }, 30s,
      kPoll))
      << refused() << " refused, " << running() << " running\n"
      << Output();
  EXPECT_GT(running(), 0u);
  // Each refusal ended a run: an end event, whose report shows the cause.
  EXPECT_GT(Number(fmt::format("SELECT COUNT(*) FROM reports WHERE message = '{}'", kCause)), 0);

  ASSERT_TRUE(SetProcessLimit(service_.Pid(), kNobody, RLIM_INFINITY));
  EXPECT_TRUE(Eventually([&] { return running() == kStreams; }, 30s, kPoll))
      << running() << " running\n"
      << Output();
}

}  // namespace
}  // namespace lifecycle_e2e
