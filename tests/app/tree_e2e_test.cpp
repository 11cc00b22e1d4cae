// A parent and a child instance of the real program on loopback ports: the
// parent registers the child over its server routes, places a stream on it,
// starts and stops it through the child's machine API, follows the child
// over the live link (its pid, uptime and log lines under the parent's
// stream id) and survives the child and itself being killed.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/time.h"
#include "database/sqlite.h"
#include "testutil/children.h"
#include "testutil/free_port.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kParentKey = "parent-key";
constexpr const char* kChildKey = "child-secret-key";

using testutil::FreePort;

struct Answer {
  int status = -1;  // -1: no answer
  std::string body;
};

// One request on a connection of its own, with the machine API's key.
Answer Call(int port, const std::string& key, const std::string& method, const std::string& path,
            const std::string& body = "") {
  Answer out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{40, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\napi_key: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      method, path, key, body.size(), body);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[8192];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (all.size() < 12 || all.compare(0, 5, "HTTP/") != 0) return out;
  out.status = std::atoi(all.c_str() + 9);
  if (auto at = all.find("\r\n\r\n"); at != std::string::npos) out.body = all.substr(at + 4);
  return out;
}

// Reads the pushes of an instance's WebSocket channel for up to `bound`
// and returns the first text message holding `want`, or "".
std::string ReadPush(int port, const std::string& key, const std::string& want,
                     std::chrono::seconds bound = 20s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = fmt::format(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "X-API-Key: {}\r\n\r\n",
      key);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[65536];
  auto deadline = Clock::now() + bound;
  auto fill = [&](size_t n) {
    while (in.size() < n && Clock::now() < deadline) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got == 0) return false;
      if (got > 0) in.append(buf, static_cast<size_t>(got));
    }
    return in.size() >= n;
  };
  std::string found;
  while (found.empty() && fill(1)) {
    if (in.find("\r\n\r\n") == std::string::npos) continue;
    in.erase(0, in.find("\r\n\r\n") + 4);
    // Server frames are unmasked; the pushes are whole text messages.
    while (found.empty() && fill(2)) {
      size_t len = static_cast<unsigned char>(in[1]) & 0x7f, head = 2;
      if (len == 126) {
        if (!fill(4)) break;
        len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
        head = 4;
      } else if (len == 127) {
        if (!fill(10)) break;
        len = 0;
        for (int i = 2; i < 10; i++) len = (len << 8) | static_cast<unsigned char>(in[i]);
        head = 10;
      }
      if (!fill(head + len)) break;
      std::string payload = in.substr(head, len);
      in.erase(0, head + len);
      if (payload.find(want) != std::string::npos) found = payload;
    }
    break;
  }
  ::close(fd);
  return found;
}

template <typename F>
bool Eventually(F cond, std::chrono::seconds bound = 30s) {
  auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// One instance of the program with a scratch folder of its own.
struct Instance {
  fs::path dir;
  int port = 0;
  std::string key;
  pid_t pid = -1;

  void Launch() {
    pid = ::fork();
    if (pid == 0) {
      FILE* f = freopen((dir / "out.log").c_str(), "a", stdout);
      (void)f;
      ::dup2(1, 2);
      std::string conf = (dir / "config.json").string();
      char* argv[] = {const_cast<char*>(FFV_BINARY), conf.data(), nullptr};
      ::execv(argv[0], argv);
      _exit(127);
    }
  }
  bool Answers() const {
    return Eventually(
        [&] { return Call(port, key, "GET", "/api/v1/processes/status").status == 200; }, 60s);
  }
  void Kill(int sig) {
    if (pid > 0) {
      ::kill(pid, sig);
      if (sig == SIGKILL || sig == SIGTERM) {
        ::waitpid(pid, nullptr, 0);
        pid = -1;
      }
    }
  }
  std::string Output() const { return Slurp(dir / "out.log"); }
  Answer Get(const std::string& path) const { return Call(port, key, "GET", path); }
  Answer Send(const std::string& method, const std::string& path,
              const std::string& body = "") const {
    return Call(port, key, method, path, body);
  }
  int64_t Query(const std::string& sql) const {
    auto [conn, err] = database::Connection::Open((dir / "db.sqlite").string(),
                                                  database::Connection::Mode::kExisting, 5000);
    if (err) return -1;
    auto [text, qerr] = conn->QueryText(sql);
    if (qerr) return -1;
    return text.empty() ? 0 : std::stoll(text);
  }
  bool Exec(const std::string& sql) const {
    auto [conn, err] = database::Connection::Open((dir / "db.sqlite").string(),
                                                  database::Connection::Mode::kExisting, 5000);
    return !err && !conn->Exec(sql);
  }
};

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ffv_tree.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    marker_ = fmt::format("ffv-tree-{}", ::getpid());
    for (auto* i : {&parent_, &child_}) {
      i->port = FreePort();
      i->dir = root_ / (i == &parent_ ? "parent" : "child");
      fs::create_directories(i->dir);
    }
    parent_.key = kParentKey;
    child_.key = kChildKey;
    // The child has no streams of its own; the parent has one stream on
    // the child (server 1), not yet registered.
    WriteConfig(child_, "");
    std::string cmd = fmt::format(
        "ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc=size=32x24:rate=5 "
        "-metadata title={} -f null -",
        marker_);
    WriteConfig(parent_, R"("process":[{"id":1,"name":"remote","profile":1,"is_active":false,)"
                         R"("restart_time":1,"server_id":1}],)"
                         R"("profiles":[{"id":1,"profile":{"name":"long","command":")" +
                             cmd + R"("}}],)");
  }
  void TearDown() override {
    for (auto* i : {&parent_, &child_}) {
      if (i->pid > 0) ::kill(i->pid, SIGCONT);
      i->Kill(SIGKILL);
    }
    // No ffmpeg of this test may outlive it.
    std::system(("pkill -KILL -f '" + marker_ + "' >/dev/null 2>&1").c_str());
    fs::remove_all(root_);
  }

  void WriteConfig(const Instance& i, const std::string& extra) {
    std::ofstream(i.dir / "config.json") << fmt::format(
        R"({{"user":"u","password":"p","db_path":"{}","listen":"127.0.0.1:{}","api_key":"{}",)"
        R"({}"application":"ffmpeg"}})",
        (i.dir / "db.sqlite").string(), i.port, i.key, extra);
  }

  std::string ChildRecord() const {
    return fmt::format(R"({{"id":7,"name":"child","ip":"127.0.0.1","port":{},"api_key":"{}"}})",
                       child_.port, kChildKey);
  }

  // The parent's view of its stream 1, and of its server 1.
  boost::json::value ParentStream() const {
    auto a = parent_.Get("/api/v1/processes/status");
    boost::system::error_code ec;
    auto v = boost::json::parse(a.body, ec);
    if (ec || !v.is_array()) return nullptr;
    for (const auto& s : v.as_array()) {
      if (s.as_object().at("id").as_int64() == 1) return s;
    }
    return nullptr;
  }
  int64_t ParentPid() const {
    auto s = ParentStream();
    if (!s.is_object() || !s.as_object().at("state").is_object()) return 0;
    return s.as_object().at("state").as_object().at("pid").as_int64();
  }
  std::string ParentUptime() const {
    auto s = ParentStream();
    if (!s.is_object() || !s.as_object().at("state").is_object()) return "";
    return std::string(s.as_object().at("state").as_object().at("uptime").as_string());
  }
  std::string ServerStatus() const {
    auto a = parent_.Get("/api/v1/servers/");
    boost::system::error_code ec;
    auto v = boost::json::parse(a.body, ec);
    if (ec || !v.is_array() || v.as_array().empty()) return "";
    return std::string(v.as_array()[0].as_object().at("status_code").as_string());
  }
  std::vector<testutil::Child> ChildFfmpegs() const {
    return testutil::ChildrenOf(child_.pid, marker_);
  }
  // The one ffmpeg the child runs for the parent's stream, and the parent
  // shows its pid.
  bool RunsOnChild() const {
    auto kids = ChildFfmpegs();
    return kids.size() == 1 && ParentPid() == kids[0].pid;
  }

  void StartBoth() {
    child_.Launch();
    parent_.Launch();
    ASSERT_TRUE(child_.Answers()) << child_.Output();
    ASSERT_TRUE(parent_.Answers()) << parent_.Output();
  }
  void RegisterChild() {
    ASSERT_EQ(parent_.Send("POST", "/api/v1/servers/", ChildRecord()).status, 201);
    ASSERT_TRUE(Eventually([&] { return ServerStatus() == "Online"; })) << parent_.Output();
  }

  // The uptime tree an instance answers, or null with a failure.
  static boost::json::value Uptime(const Instance& i) {
    auto a = i.Get("/api/v1/system/uptime");
    EXPECT_EQ(a.status, 200) << a.body;
    boost::system::error_code ec;
    auto v = boost::json::parse(a.body, ec);
    if (ec || !v.is_object()) ADD_FAILURE() << a.body;
    return ec ? nullptr : v;
  }

  fs::path root_;
  std::string marker_;
  Instance parent_, child_;
};

TEST_F(TreeTest, ServerRoutesKeepTheRegistryAndTheFile) {
  StartBoth();
  EXPECT_EQ(parent_.Get("/api/v1/servers/").body, "null\n");
  auto bad = parent_.Send("POST", "/api/v1/servers/", R"({"port":0})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find(R"("fields":{"api_key":"api_key is required","ip":"ip is required",)"
                          R"("name":"name is required","port":"port must be greater than 0"})"),
            std::string::npos)
      << bad.body;
  EXPECT_EQ(parent_.Send("PUT", "/api/v1/servers/3", ChildRecord()).body.find("server not found") !=
                std::string::npos,
            true);
  RegisterChild();

  // The body's id is ignored: the first server is 1. Its stored form keeps
  // the key; the list never shows it.
  auto one = parent_.Get("/api/v1/servers/1");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body, fmt::format(R"({{"id":1,"name":"child","ip":"127.0.0.1","port":{},)"
                                  R"("api_key":"{}","application":"",)"
                                  R"("alternative_applications":null}})"
                                  "\n",
                                  child_.port, kChildKey));
  auto list = parent_.Get("/api/v1/servers/").body;
  EXPECT_EQ(list.find(kChildKey), std::string::npos) << list;
  EXPECT_NE(list.find(R"("system_metrics":{"cpu_usage":)"), std::string::npos) << list;
  // The 2-s push of the children's status, without the key.
  std::string pushed = ReadPush(parent_.port, kParentKey, R"("servers_status":[)");
  EXPECT_NE(pushed.find(R"("status_code":"Online")"), std::string::npos) << pushed;
  EXPECT_EQ(pushed.find(kChildKey), std::string::npos) << pushed;
  std::string file = Slurp(parent_.dir / "config.json");
  EXPECT_NE(file.find(R"("Servers")"), std::string::npos) << file;
  EXPECT_EQ(file.find("status_code"), std::string::npos) << file;

  auto del = parent_.Send("DELETE", "/api/v1/servers/1");
  EXPECT_EQ(del.status, 204);
  EXPECT_NE(parent_.Send("DELETE", "/api/v1/servers/1")
                .body.find("failed to delete server: server not found"),
            std::string::npos);
  EXPECT_EQ(parent_.Get("/api/v1/servers/").body, "null\n");
  EXPECT_EQ(parent_.Output().find(kChildKey), std::string::npos);
}

TEST_F(TreeTest, RemoteStreamRunsOnTheChildAndFollowsItsRestarts) {
  StartBoth();
  // Before the child is registered the start fails; the stream stays
  // active, and the child's link starts it once it is up.
  ASSERT_EQ(parent_.Send("POST", "/api/v1/processes/1/start").status, 200);
  ASSERT_TRUE(Eventually([&] { return Count(parent_.Output(), "server not found") > 0; }))
      << parent_.Output();
  RegisterChild();
  ASSERT_TRUE(Eventually([&] { return RunsOnChild(); })) << parent_.Output() << child_.Output();
  EXPECT_NE(ParentUptime(), "-");
  // The child's lines are stored on the parent under the parent's id.
  ASSERT_TRUE(Eventually([&] {
    return parent_.Query("SELECT COUNT(*) FROM logs WHERE source_id=1 AND message LIKE 'frame=%'") >
           0;
  })) << parent_.Output();

  // Stop: the child's ffmpeg ends, its stream stays with the child inactive.
  ASSERT_EQ(parent_.Send("POST", "/api/v1/processes/1/stop").status, 200);
  ASSERT_TRUE(Eventually([&] { return ChildFfmpegs().empty(); }));
  // The run's end reaches the parent as its end event with a report.
  ASSERT_TRUE(Eventually([&] {
    return parent_.Query("SELECT COUNT(*) FROM stream_events WHERE event=2") == 1 &&
           parent_.Query("SELECT COUNT(*) FROM reports") > 0;
  })) << parent_.Output();
  std::string child_conf = Slurp(child_.dir / "config.json");
  EXPECT_NE(child_conf.find("AUTO_CREATE_STREAM: "), std::string::npos) << child_conf;

  // Start again, then kill the child: Offline, no pid, one WARN, redials.
  ASSERT_EQ(parent_.Send("POST", "/api/v1/processes/1/start").status, 200);
  ASSERT_TRUE(Eventually([&] { return RunsOnChild(); }));
  child_.Kill(SIGKILL);
  std::system(("pkill -KILL -f '" + marker_ + "' >/dev/null 2>&1").c_str());
  ASSERT_TRUE(Eventually([&] { return ServerStatus() == "Offline"; })) << parent_.Output();
  ASSERT_TRUE(Eventually([&] { return ParentPid() == 0 && ParentUptime() == "-"; }));
  EXPECT_EQ(Count(parent_.Output(), "failed to read message from server"), 1u);
  ASSERT_TRUE(Eventually([&] {
    return Count(parent_.Output(), "failed to connect to server") >= 2;
  })) << parent_.Output();

  // The child comes back: Online, and the stream runs there again, once.
  child_.Launch();
  ASSERT_TRUE(child_.Answers());
  ASSERT_TRUE(Eventually([&] { return ServerStatus() == "Online" && RunsOnChild(); }))
      << parent_.Output() << child_.Output();

  // The parent is killed and restarts: the link-up start pairs the stream
  // again with the child's run, and no second ffmpeg starts there.
  int64_t running = ChildFfmpegs()[0].pid;
  parent_.Kill(SIGKILL);
  parent_.Launch();
  ASSERT_TRUE(parent_.Answers());
  ASSERT_TRUE(Eventually([&] { return ParentPid() == running; })) << parent_.Output();
  EXPECT_EQ(ChildFfmpegs().size(), 1u);
  EXPECT_EQ(ChildFfmpegs()[0].pid, running);
  EXPECT_EQ(parent_.Output().find(kChildKey), std::string::npos);
}

// The parent's uptime nests the Online child under its registry id with the
// child's own text; a child that was killed is left out and the answer
// comes at once.
TEST_F(TreeTest, UptimeNestsTheOnlineChildAndLeavesOutAKilledOne) {
  StartBoth();
  // An earlier run of the child, up for half of the time since it began, a
  // row below this run's: the child's share reads 50.00% for minutes.
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(child_.Exec(fmt::format(
      "INSERT INTO server_state_log (id, uptime, downtime) VALUES (0, '{}', '{}')",
      base::Time::Utc(now - 2000000s).DbText(), base::Time::Utc(now - 1000000s).DbText())));
  ASSERT_EQ(std::string(Uptime(child_).at("uptime").as_string()), "50.00%");
  RegisterChild();

  auto tree = Uptime(parent_);
  ASSERT_TRUE(tree.is_object());
  EXPECT_EQ(tree.at("server_id").as_int64(), 0);
  std::string own(tree.at("uptime").as_string());
  EXPECT_TRUE(own == "100%" || (own.size() >= 5 && own.find('.') == own.size() - 4)) << own;
  EXPECT_EQ(boost::json::serialize(tree.at("nested_servers_uptime")),
            R"([{"server_id":1,"uptime":"50.00%","nested_servers_uptime":null}])");

  child_.Kill(SIGKILL);
  auto t = Clock::now();
  tree = Uptime(parent_);
  EXPECT_LT(Clock::now() - t, 5s);
  ASSERT_TRUE(tree.is_object());
  EXPECT_TRUE(tree.at("nested_servers_uptime").is_null()) << tree;
  EXPECT_EQ(parent_.Output().find(kChildKey), std::string::npos);
}

// A child that accepts and never answers (stopped by SIGSTOP) holds up none
// of the parent's answers, and goes Offline within the link's idle limit.
// Uptimes asked meanwhile (more of them than the blocking pool has
// threads) leave it out once the call's 30-s limit has passed, with its
// warning, and hold no thread while they wait: a route that reads the
// database on the pool answers at once.
TEST_F(TreeTest, StoppedChildDelaysNothingAndGoesOffline) {
  StartBoth();
  RegisterChild();
  ::kill(child_.pid, SIGSTOP);
  auto t0 = Clock::now();
  // The start and the uptimes wait on the child, in the background.
  std::thread start([&] { (void)parent_.Send("POST", "/api/v1/processes/1/start"); });
  struct Asked {
    boost::json::value tree;
    Clock::duration took{};
    std::thread thread;
  } uptimes[3];
  for (auto& u : uptimes) {
    u.thread = std::thread([&u, this] {
      auto t = Clock::now();
      u.tree = Uptime(parent_);
      u.took = Clock::now() - t;
    });
  }
  for (int i = 0; i < 10; i++) {
    auto t = Clock::now();
    EXPECT_EQ(parent_.Get("/api/v1/servers/").status, 200);
    EXPECT_EQ(parent_.Get("/api/v1/servers/this/state").status, 200);
    EXPECT_LT(Clock::now() - t, 2s);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(Eventually([&] { return ServerStatus() == "Offline"; }, 45s));
  EXPECT_LT(Clock::now() - t0, 45s);
  for (auto& u : uptimes) {
    u.thread.join();
    EXPECT_LT(u.took, 35s);
    ASSERT_TRUE(u.tree.is_object());
    EXPECT_TRUE(u.tree.at("nested_servers_uptime").is_null()) << u.tree;
  }
  EXPECT_EQ(Count(parent_.Output(), "error getting uptime for server"), 3u) << parent_.Output();
  start.join();
  ::kill(child_.pid, SIGCONT);
}

}  // namespace
