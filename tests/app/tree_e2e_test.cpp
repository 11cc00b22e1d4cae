// A parent and a child instance of the real program on loopback ports: the
// parent registers the child over its server routes, places a stream on it,
// starts and stops it through the child's machine API, follows the child
// over the live link (its pid, uptime and log lines under the parent's
// stream id), survives the child and itself being killed, makes what was
// asked for while the child was cut off come true, and is held up by no hung
// child.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/time.h"
#include "database/sqlite.h"
#include "testutil/children.h"
#include "testutil/eventually.h"
#include "testutil/free_port.h"
#include "testutil/http_client.h"
#include "testutil/service_process.h"
#include "testutil/slurp.h"

namespace tree_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kParentKey = "parent-key";
constexpr const char* kChildKey = "child-secret-key";
// Each check asks an instance over HTTP or scans /proc: ten times a second.
constexpr auto kPoll = 100ms;

using testutil::Eventually;
using testutil::Slurp;

using testutil::FreePort;

using Answer = testutil::HttpAnswer;

// One request on a connection of its own, with the machine API's key. The
// limit is beyond the 30-s limit of a call to a hung child, with room for a
// loaded machine. Without an answer the body says why, for the failure's
// message.
Answer Call(int port, const std::string& key, const std::string& method, const std::string& path,
            const std::string& body = "") {
  Answer out = testutil::HttpCall(port, method, path,
                                  {"api_key: " + key, "Content-Type: application/json"}, body, 60s);
  if (out.status < 0) out.body = out.error;
  return out;
}

// Reads the pushes of an instance's WebSocket channel for up to `bound`
// and returns the first text message holding `want`, or "".
std::string ReadPush(int port, const std::string& key, const std::string& want,
                     std::chrono::seconds bound = 20s) {
  // Each receive waits at most 2 s, so that the bound is kept.
  testutil::HttpConnection c(port, 2s);
  if (!c.ok()) return "";
  c.Send(fmt::format(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "X-API-Key: {}\r\n\r\n",
      key));
  std::string& in = c.Buffer();
  auto deadline = Clock::now() + bound;
  auto fill = [&](size_t n) {
    while (in.size() < n && Clock::now() < deadline) {
      if (c.Receive() == 0) return false;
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
  return found;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A loopback port in front of a child. While cut, it holds the bytes of
// the connections it carries (they flow again after the cut, as over a
// link whose packets are dropped for a while and then get through) and
// resets every new connection, so each call made meanwhile fails at once.
class CutProxy {
 public:
  explicit CutProxy(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 64);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~CutProxy() {
    done_ = true;
    Wake();
    thread_.join();
    for (auto [fd, peer] : peers_) ::close(fd);
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;
  int Port() const { return port_; }
  void Cut(bool on) {
    cut_ = on;
    Wake();
  }

 private:
  void Wake() { (void)!::write(wake_[1], "x", 1); }
  void Drop(int fd) {
    int peer = peers_[fd];
    peers_.erase(fd);
    peers_.erase(peer);
    ::close(fd);
    ::close(peer);
  }
  void Run() {
    while (!done_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      if (!cut_) {
        for (auto [fd, peer] : peers_) fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents) {
        char b[64];
        (void)!::read(wake_[0], b, sizeof b);
      }
      if (fds[1].revents) Accept();
      for (size_t i = 2; i < fds.size(); i++) {
        if (!fds[i].revents || !peers_.contains(fds[i].fd)) continue;
        char buf[65536];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || !WriteAll(peers_[fds[i].fd], buf, static_cast<size_t>(n))) Drop(fds[i].fd);
      }
    }
  }
  void Accept() {
    int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) return;
    if (cut_) {
      linger reset{1, 0};
      ::setsockopt(in, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(in);
      return;
    }
    int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(out);
      ::close(in);
      return;
    }
    peers_[in] = out;
    peers_[out] = in;
  }
  static bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  const int target_;
  int listen_ = -1, port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> cut_{false}, done_{false};
  std::map<int, int> peers_;  // the proxy's thread only: each end to the other
  std::thread thread_;
};

// One instance of the program with a scratch folder of its own.
struct Instance {
  fs::path dir;
  int port = 0;
  std::string key;
  testutil::ServiceProcess process;

  pid_t Pid() const { return process.Pid(); }
  // A later start appends to the earlier output.
  void Launch() {
    ASSERT_TRUE(process.Start({.argv = {FFV_BINARY, (dir / "config.json").string()},
                               .output = dir / "out.log",
                               .append = true}));
  }
  bool Answers() const {
    return Eventually(
        [&] { return Call(port, key, "GET", "/api/v1/processes/status").status == 200; }, 60s,
        kPoll);
  }
  std::string Output() const { return process.Output(); }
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
    // Closed by "-end" so that no other test process's marker (pid 12 against
    // pid 123) is a prefix of it, for the process matches and pkill alike.
    marker_ = fmt::format("ffv-tree-{}-end", ::getpid());
    for (auto* i : {&parent_, &child_, &other_}) {
      i->port = FreePort();
      i->dir = root_ / (i == &parent_ ? "parent" : i == &child_ ? "child" : "other");
      fs::create_directories(i->dir);
    }
    parent_.key = kParentKey;
    child_.key = kChildKey;
    other_.key = kChildKey;
    // The children have no streams of their own; the parent has one stream
    // on the child (server 1), not yet registered.
    WriteConfig(child_, "");
    WriteConfig(other_, "");
    WriteParentConfig(false);
  }
  void TearDown() override {
    for (auto* i : {&parent_, &child_, &other_}) {
      i->process.Signal(SIGCONT);
      i->process.Kill();
    }
    // No ffmpeg of this test may outlive it.
    std::system(("pkill -KILL -f '" + marker_ + "' >/dev/null 2>&1").c_str());
    fs::remove_all(root_);
  }

  // With `hang_streams`, also one stream on server 2, one on server 3 (each
  // stream's id is its server's) and a local one that its plan restarts every 2 s.
  void WriteParentConfig(bool hang_streams) {
    std::string cmd = fmt::format(
        "ffmpeg -hide_banner -nostdin -re -f lavfi -i testsrc=size=32x24:rate=5 "
        "-metadata title={} -f null -",
        marker_);
    std::string streams;
    for (int id = 1; id <= (hang_streams ? 3 : 1); id++) {
      streams += fmt::format(R"({{"id":{0},"name":"remote{0}","profile":1,"is_active":false,)"
                             R"("restart_time":1,"server_id":{0}}},)",
                             id);
    }
    if (hang_streams) {
      streams += R"({"id":4,"name":"planned","profile":1,"is_active":true,"restart_time":-1,)"
                 R"("server_id":0,"actions":{"process_actions":[{"action":2,)"
                 R"("cron_time":"@every 2s"}]}},)";
    }
    streams.pop_back();
    WriteConfig(parent_, R"("process":[)" + streams + "]," +
                             R"("profiles":[{"id":1,"profile":{"name":"long","command":")" + cmd +
                             R"("}}],)");
  }

  void WriteConfig(const Instance& i, const std::string& extra) {
    std::ofstream(i.dir / "config.json") << fmt::format(
        R"({{"user":"u","password":"p","db_path":"{}","listen":"127.0.0.1:{}","api_key":"{}",)"
        R"({}"application":"ffmpeg"}})",
        (i.dir / "db.sqlite").string(), i.port, i.key, extra);
  }

  std::string ChildRecord(int port = 0) const {
    return fmt::format(R"({{"id":7,"name":"child","ip":"127.0.0.1","port":{},"api_key":"{}"}})",
                       port ? port : child_.port, kChildKey);
  }

  // The parent's view of one of its streams, and of one of its servers.
  boost::json::value ParentStream(int64_t id = 1) const {
    auto a = parent_.Get("/api/v1/processes/status");
    boost::system::error_code ec;
    auto v = boost::json::parse(a.body, ec);
    if (ec || !v.is_array()) return nullptr;
    for (const auto& s : v.as_array()) {
      if (s.as_object().at("id").as_int64() == id) return s;
    }
    return nullptr;
  }
  int64_t ParentPid(int64_t id = 1) const {
    auto s = ParentStream(id);
    if (!s.is_object() || !s.as_object().at("state").is_object()) return 0;
    return s.as_object().at("state").as_object().at("pid").as_int64();
  }
  std::string ParentUptime() const {
    auto s = ParentStream();
    if (!s.is_object() || !s.as_object().at("state").is_object()) return "";
    return std::string(s.as_object().at("state").as_object().at("uptime").as_string());
  }
  std::string ServerStatus(int64_t id = 1) const {
    auto a = parent_.Get("/api/v1/servers/");
    boost::system::error_code ec;
    auto v = boost::json::parse(a.body, ec);
    if (ec || !v.is_array()) return "";
    for (const auto& s : v.as_array()) {
      if (s.as_object().at("id").as_int64() == id) {
        return std::string(s.as_object().at("status_code").as_string());
      }
    }
    return "";
  }
  std::vector<testutil::Child> ChildFfmpegs() const {
    return testutil::ChildrenOf(child_.Pid(), marker_);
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
    ASSERT_TRUE(Eventually([&] { return ServerStatus() == "Online"; }, 30s, kPoll))
        << parent_.Output();
  }

  void CutAndMend(bool past_read_limit);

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
  Instance parent_, child_, other_;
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

// Two records of one child would each delete the other's streams on the
// child: a second record for an address is refused, and the registry and
// the file stay as they were.
TEST_F(TreeTest, ASecondRecordOfOneChildIsRefused) {
  StartBoth();
  RegisterChild();
  // Server 2 is another address (nothing listens there).
  ASSERT_EQ(parent_.Send("POST", "/api/v1/servers/", ChildRecord(other_.port)).status, 201);
  const fs::path file = parent_.dir / "config.json";
  const std::string stored = Slurp(file);
  const std::string one = parent_.Get("/api/v1/servers/1").body;
  const std::string two = parent_.Get("/api/v1/servers/2").body;
  ASSERT_NE(two.find(fmt::format(R"("port":{})", other_.port)), std::string::npos) << two;
  struct Case {
    const char* name;
    const char* method;
    const char* path;
  } cases[] = {
      {"a new record at the child's address", "POST", "/api/v1/servers/"},
      {"server 2 changed to the child's address", "PUT", "/api/v1/servers/2"},
  };
  for (const Case& c : cases) {
    auto a = parent_.Send(c.method, c.path, ChildRecord());
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_NE(a.body.find(R"("detail":"server with this address already exists")"),
              std::string::npos)
        << c.name << ": " << a.body;
    EXPECT_EQ(Slurp(file), stored) << c.name;
    EXPECT_EQ(parent_.Get("/api/v1/servers/1").body, one) << c.name;
    EXPECT_EQ(parent_.Get("/api/v1/servers/2").body, two) << c.name;
    EXPECT_EQ(parent_.Get("/api/v1/servers/3").status, 500) << c.name;
  }
  // A record keeps its own address through a change.
  EXPECT_EQ(parent_.Send("PUT", "/api/v1/servers/1", ChildRecord()).status, 200);
  EXPECT_TRUE(Eventually([&] { return ServerStatus() == "Online"; }, 30s, kPoll))
      << parent_.Output();
}

TEST_F(TreeTest, RemoteStreamRunsOnTheChildAndFollowsItsRestarts) {
  StartBoth();
  // Before the child is registered the start fails; the stream stays
  // active, and the child's link starts it once it is up.
  ASSERT_EQ(parent_.Send("POST", "/api/v1/processes/1/start").status, 200);
  ASSERT_TRUE(
      Eventually([&] { return Count(parent_.Output(), "server not found") > 0; }, 30s, kPoll))
      << parent_.Output();
  RegisterChild();
  ASSERT_TRUE(Eventually([&] { return RunsOnChild(); }, 30s, kPoll))
      << parent_.Output() << child_.Output();
  EXPECT_NE(ParentUptime(), "-");
  // The child's lines are stored on the parent under the parent's id.
  ASSERT_TRUE(Eventually(
      [&] {
        return parent_.Query(
                   "SELECT COUNT(*) FROM logs WHERE source_id=1 AND message LIKE 'frame=%'") > 0;
      },
      30s, kPoll))
      << parent_.Output();

  // Stop: the child's ffmpeg ends, its stream stays with the child inactive.
  ASSERT_EQ(parent_.Send("POST", "/api/v1/processes/1/stop").status, 200);
  ASSERT_TRUE(Eventually([&] { return ChildFfmpegs().empty(); }, 30s, kPoll));
  // The run's end reaches the parent as its end event with a report.
  ASSERT_TRUE(Eventually(
      [&] {
        return parent_.Query("SELECT COUNT(*) FROM stream_events WHERE event=2") == 1 &&
               parent_.Query("SELECT COUNT(*) FROM reports") > 0;
      },
      30s, kPoll))
      << parent_.Output();
  std::string child_conf = Slurp(child_.dir / "config.json");
  EXPECT_NE(child_conf.find("AUTO_CREATE_STREAM: "), std::string::npos) << child_conf;

  // Start again, then kill the child (-9): Offline, no pid, one WARN,
  // redials. Its ffmpeg does not outlive it.
  ASSERT_EQ(parent_.Send("POST", "/api/v1/processes/1/start").status, 200);
  ASSERT_TRUE(Eventually([&] { return RunsOnChild(); }, 30s, kPoll));
  child_.process.Kill();
  EXPECT_TRUE(Eventually([&] { return testutil::ProcessesAnywhere(marker_).empty(); }, 15s, kPoll));
  ASSERT_TRUE(Eventually([&] { return ServerStatus() == "Offline"; }, 30s, kPoll))
      << parent_.Output();
  ASSERT_TRUE(Eventually([&] { return ParentPid() == 0 && ParentUptime() == "-"; }, 30s, kPoll));
  EXPECT_EQ(Count(parent_.Output(), "failed to read message from server"), 1u);
  ASSERT_TRUE(Eventually(
      [&] { return Count(parent_.Output(), "failed to connect to server") >= 2; }, 30s, kPoll))
      << parent_.Output();

  // The child comes back on the same port: Online, and the stream runs
  // there again as exactly one ffmpeg on the host.
  child_.Launch();
  ASSERT_TRUE(child_.Answers());
  ASSERT_TRUE(Eventually([&] { return ServerStatus() == "Online" && RunsOnChild(); }, 30s, kPoll))
      << parent_.Output() << child_.Output();
  EXPECT_EQ(testutil::ProcessesAnywhere(marker_).size(), 1u);

  // The parent is killed and restarts: the link-up start pairs the stream
  // again with the child's run, and no second ffmpeg starts there.
  int64_t running = ChildFfmpegs()[0].pid;
  parent_.process.Kill();
  parent_.Launch();
  ASSERT_TRUE(parent_.Answers());
  ASSERT_TRUE(Eventually([&] { return ParentPid() == running; }, 30s, kPoll)) << parent_.Output();
  EXPECT_EQ(ChildFfmpegs().size(), 1u);
  EXPECT_EQ(ChildFfmpegs()[0].pid, running);
  EXPECT_EQ(parent_.Output().find(kChildKey), std::string::npos);
}

// A real child behind a port that is cut for a while: the stop, the restart
// and the start asked for meanwhile are answered as done and fail at once.
// Once the cut is over the child comes to run exactly what the parent
// shows, each stream as one ffmpeg at every moment, the restarted one with
// a new pid, and the parent shows each with the child's pid, or none. With
// `past_read_limit` the cut lasts until the link has failed for want of a
// message; otherwise it is over well before, and the link holds.
void TreeTest::CutAndMend(bool past_read_limit) {
  // Three streams on the child, each with a command of its own.
  std::string streams, profiles;
  for (int k = 1; k <= 3; k++) {
    streams += fmt::format(R"({{"id":{0},"name":"remote{0}","profile":{0},"is_active":false,)"
                           R"("restart_time":1,"server_id":1}},)",
                           k);
    profiles += fmt::format(
        R"({{"id":{0},"profile":{{"name":"p{0}","command":"ffmpeg -hide_banner -nostdin -re )"
        R"(-f lavfi -i testsrc=size=32x24:rate=5 -metadata title={1} -metadata comment={1}-s{0} )"
        R"(-f null -"}}}},)",
        k, marker_);
  }
  streams.pop_back();
  profiles.pop_back();
  WriteConfig(parent_, R"("process":[)" + streams + R"(],"profiles":[)" + profiles + "],");
  StartBoth();
  CutProxy proxy(child_.port);
  ASSERT_EQ(parent_.Send("POST", "/api/v1/servers/", ChildRecord(proxy.Port())).status, 201);
  ASSERT_TRUE(Eventually([&] { return ServerStatus() == "Online"; }, 30s, kPoll))
      << parent_.Output();
  auto runs = [&](int k) {
    return testutil::ChildrenOf(child_.Pid(), fmt::format("{}-s{}", marker_, k));
  };
  for (int k : {1, 2}) {
    ASSERT_EQ(parent_.Send("POST", fmt::format("/api/v1/processes/{}/start", k)).status, 200);
  }
  auto shown = [&](int k) {
    auto r = runs(k);
    return r.size() == 1 && ParentPid(k) == r[0].pid;
  };
  ASSERT_TRUE(Eventually([&] { return shown(1) && shown(2); }, 30s, kPoll))
      << parent_.Output() << child_.Output();
  const int old_pid = runs(2)[0].pid;

  proxy.Cut(true);
  const std::string failed = "failed to execute action";
  const size_t failures = Count(parent_.Output(), failed);
  struct Ask {
    int stream;
    const char* what;
    const char* answer;
  } asks[] = {{1, "stop", "process successfully stopped"},
              {2, "restart", "process successfully restarted"},
              {3, "start", "process successfully started"}};
  for (const auto& a : asks) {
    auto r = parent_.Send("POST", fmt::format("/api/v1/processes/{}/{}", a.stream, a.what));
    EXPECT_EQ(r.status, 200) << a.what;
    EXPECT_NE(r.body.find(a.answer), std::string::npos) << r.body;
  }
  // The stop, the restart's stop and start, and the start fail once each.
  ASSERT_TRUE(
      Eventually([&] { return Count(parent_.Output(), failed) >= failures + 4; }, 20s, kPoll))
      << parent_.Output();
  EXPECT_EQ(runs(1).size(), 1u);
  ASSERT_EQ(runs(2).size(), 1u);
  EXPECT_EQ(runs(2)[0].pid, old_pid);
  EXPECT_TRUE(runs(3).empty());
  const std::string dropped = "failed to read message from server";
  if (past_read_limit) {
    ASSERT_TRUE(Eventually([&] { return Count(parent_.Output(), dropped) == 1; }, 45s, kPoll))
        << parent_.Output();
    ASSERT_TRUE(Eventually(
        [&] { return Count(parent_.Output(), "failed to connect to server") >= 1; }, 20s, kPoll));
  }

  proxy.Cut(false);
  size_t most = 0;
  bool converged = Eventually(
      [&] {
        for (int k = 1; k <= 3; k++) most = std::max(most, runs(k).size());
        // One look at stream 2's runs: a second one may find it between
        // two runs, with none to index.
        auto second = runs(2);
        return runs(1).empty() && ParentPid(1) == 0 && second.size() == 1 &&
               ParentPid(2) == second[0].pid && second[0].pid != old_pid && shown(3);
      },
      30s, kPoll);
  EXPECT_TRUE(converged) << parent_.Output() << child_.Output();
  EXPECT_LE(most, 1u) << "a stream ran twice on the child";
  EXPECT_EQ(ChildFfmpegs().size(), 2u);
  EXPECT_EQ(Count(parent_.Output(), dropped), past_read_limit ? 1u : 0u);
}

TEST_F(TreeTest, RequestsMadeDuringAShortCutComeTrueAfterIt) { CutAndMend(false); }

TEST_F(TreeTest, RequestsMadeDuringACutPastTheReadLimitComeTrueAfterIt) { CutAndMend(true); }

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

  child_.process.Kill();
  auto t = Clock::now();
  tree = Uptime(parent_);
  // Well within the 30-s limit of a call to a child, which an answer that
  // waited on the killed one would take.
  EXPECT_LT(Clock::now() - t, 15s);
  ASSERT_TRUE(tree.is_object());
  EXPECT_TRUE(tree.at("nested_servers_uptime").is_null()) << tree;
  EXPECT_EQ(parent_.Output().find(kChildKey), std::string::npos);
}

// Two hung children at once beside a working one: server 1 is a stopped
// instance (SIGSTOP), server 3 a listening socket that never answers, server
// 2 the other, working child. The parent has a stream on each and a local
// one that its plan restarts every 2 s.
class HungTreeTest : public TreeTest {
 protected:
  void TearDown() override {
    if (mute_ >= 0) ::close(mute_);
    TreeTest::TearDown();
  }

  // Registers the three children and begins the hang.
  void BeginHang() {
    WriteParentConfig(true);
    other_.Launch();
    StartBoth();
    ASSERT_TRUE(other_.Answers()) << other_.Output();
    RegisterChild();
    ASSERT_EQ(parent_.Send("POST", "/api/v1/servers/", ChildRecord(other_.port)).status, 201);
    ASSERT_TRUE(Eventually([&] { return ServerStatus(2) == "Online"; }, 30s, kPoll))
        << parent_.Output();

    // A port that completes TCP's handshake in the kernel and is never read.
    mute_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(mute_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(mute_, 16), 0);
    ::getsockname(mute_, reinterpret_cast<sockaddr*>(&a), &len);
    mute_port_ = ntohs(a.sin_port);

    // Server 3 is the mute port; server 1 stops. The hang begins.
    ASSERT_EQ(parent_.Send("POST", "/api/v1/servers/", ChildRecord(mute_port_)).status, 201);
    child_.process.Signal(SIGSTOP);
    t0_ = Clock::now();
  }

  // The starts placed on the hung children: each route answers at once.
  void StartHungStreams() {
    for (int id : {1, 3}) {
      auto t = Clock::now();
      EXPECT_EQ(parent_.Send("POST", fmt::format("/api/v1/processes/{}/start", id)).status, 200);
      EXPECT_LT(Clock::now() - t, 10s) << "start route of stream " << id;
    }
  }

  struct Hung {
    int server;
    int port;
    std::optional<Clock::duration> failed, offline;  // since the hang began
  };
  // Watches until both starts placed on the hung children failed with the
  // whole chain and both are Offline, or 50 s since the hang began; `each`
  // runs on every round, given its time.
  std::vector<Hung> WatchHang(const std::function<void(Clock::time_point)>& each = {}) {
    auto failure = [&](int port) {
      return fmt::format(
          "error on start process on server: failed to start process: failed to start process "
          "on server 127.0.0.1:{0} : error on start process: failed to send request: "
          "Post \\\"http://127.0.0.1:{0}/api/v1/zonds/processes\\\": no answer within 30 s",
          port);
    };
    std::vector<Hung> hung = {{1, child_.port, {}, {}}, {3, mute_port_, {}, {}}};
    auto all_seen = [&] {
      for (const auto& h : hung) {
        if (!h.failed || !h.offline) return false;
      }
      return true;
    };
    while (!all_seen() && Clock::now() - t0_ < 50s) {
      if (each) each(Clock::now());
      auto now = Clock::now();
      std::string out = parent_.Output();
      for (auto& h : hung) {
        if (!h.failed && out.find(failure(h.port)) != std::string::npos) h.failed = now - t0_;
        if (!h.offline && ServerStatus(h.server) == "Offline") h.offline = now - t0_;
      }
      std::this_thread::sleep_for(100ms);
    }
    return hung;
  }

  static double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  int mute_ = -1;
  int mute_port_ = 0;
  Clock::time_point t0_;
};

// The starts placed on the hung children fail at the request's total limit
// with the whole error chain and both go Offline within the link's limits.
// Uptimes asked meanwhile, more of them than the blocking pool has threads,
// wait on the stopped child without holding a thread: they leave it out,
// with its warning, once the call's 30-s limit has passed.
TEST_F(HungTreeTest, HungChildrenFailTheirCallsAtTheLimitAndGoOffline) {
  BeginHang();
  struct Asked {
    boost::json::value tree;
    Clock::duration took{};
    std::jthread thread;  // joined however the test ends
  } uptimes[3];
  for (auto& u : uptimes) {
    u.thread = std::jthread([&u, this] {
      auto t = Clock::now();
      u.tree = Uptime(parent_);
      u.took = Clock::now() - t;
    });
  }
  StartHungStreams();

  for (const auto& h : WatchHang()) {
    SCOPED_TRACE(fmt::format("server {} on port {}", h.server, h.port));
    ASSERT_TRUE(h.failed.has_value()) << parent_.Output();
    ASSERT_TRUE(h.offline.has_value()) << parent_.Output();
    EXPECT_GE(*h.failed, 25s) << Secs(*h.failed);
    EXPECT_LE(*h.failed, 40s) << Secs(*h.failed);
    EXPECT_LE(*h.offline, 40s) << Secs(*h.offline);
  }
  for (auto& u : uptimes) u.thread.join();
  for (auto& u : uptimes) {
    EXPECT_LT(u.took, 45s) << Secs(u.took);
    ASSERT_TRUE(u.tree.is_object());
    // Only the working child is nested (the mute port was never Online).
    const auto& nested = u.tree.at("nested_servers_uptime");
    ASSERT_TRUE(nested.is_array()) << u.tree;
    ASSERT_EQ(nested.as_array().size(), 1u) << u.tree;
    EXPECT_EQ(nested.as_array()[0].at("server_id").as_int64(), 2) << u.tree;
  }
  EXPECT_EQ(Count(parent_.Output(), "error getting uptime for server"), 3u) << parent_.Output();
  EXPECT_EQ(parent_.Output().find(kChildKey), std::string::npos);
}

// While the two children hang, until their starts have failed and both are
// Offline, the lists answer at once, a start and a stop on the working
// child are as quick as ever, and the local timers keep their times (the
// plan restarting the local stream every 2 s, the 5-s alive heartbeat).
// Whatever waited on a hung child would take its 30-s limit; the bounds
// below leave two busy cores under a sanitizer room and stay well short of it.
TEST_F(HungTreeTest, HungChildrenDelayNothingElse) {
  BeginHang();
  StartHungStreams();

  // The other child starts its stream as if nothing hung.
  auto t_other = Clock::now();
  ASSERT_EQ(parent_.Send("POST", "/api/v1/processes/2/start").status, 200);
  ASSERT_TRUE(Eventually(
      [&] {
        auto kids = testutil::ChildrenOf(other_.Pid(), marker_);
        return kids.size() == 1 && ParentPid(2) == kids[0].pid;
      },
      20s, kPoll))
      << parent_.Output() << other_.Output();
  EXPECT_LT(Clock::now() - t_other, 20s);

  // Meanwhile: the list routes' answer times, the planned restarts of the
  // local stream (its pid changes) and the age of the alive heartbeat.
  Clock::duration slowest_list{}, longest_same_pid{}, oldest_heartbeat{};
  int restarts = 0;
  int64_t last_pid = ParentPid(4);
  auto pid_since = Clock::now();
  const std::string age_sql =
      "SELECT CAST((julianday('now') - julianday(downtime)) * 86400000 AS INTEGER) "
      "FROM server_state_log ORDER BY id DESC LIMIT 1";
  WatchHang([&](Clock::time_point) {
    for (const char* path :
         {"/api/v1/servers/", "/api/v1/processes/status", "/api/v1/servers/this/state"}) {
      auto t = Clock::now();
      EXPECT_EQ(parent_.Get(path).status, 200) << path;
      slowest_list = std::max(slowest_list, Clock::now() - t);
    }
    auto now = Clock::now();
    if (int64_t pid = ParentPid(4); pid != 0 && pid != last_pid) {
      if (last_pid != 0) restarts++;
      last_pid = pid;
      pid_since = now;
    }
    longest_same_pid = std::max(longest_same_pid, now - pid_since);
    oldest_heartbeat = std::max(oldest_heartbeat,
                                Clock::duration(std::chrono::milliseconds(parent_.Query(age_sql))));
  });
  const auto watched = Clock::now() - t0_;

  EXPECT_LT(slowest_list, 10s) << Secs(slowest_list);
  // One restart every 2 s, seen by polling over a loaded machine: each one
  // stops and starts a real ffmpeg.
  EXPECT_LT(longest_same_pid, 15s) << Secs(longest_same_pid);
  EXPECT_GE(restarts, static_cast<int>(Secs(watched) / 2) / 2)
      << restarts << " in " << Secs(watched);
  EXPECT_GE(parent_.Query(age_sql), 0) << "no heartbeat row";
  EXPECT_LT(oldest_heartbeat, 15s) << Secs(oldest_heartbeat);
  // The working child was never dropped, and a stop there is as quick as
  // its start while the other two still hang.
  EXPECT_EQ(ServerStatus(2), "Online");
  auto t_stop = Clock::now();
  ASSERT_EQ(parent_.Send("POST", "/api/v1/processes/2/stop").status, 200);
  EXPECT_TRUE(
      Eventually([&] { return testutil::ChildrenOf(other_.Pid(), marker_).empty(); }, 20s, kPoll));
  EXPECT_LT(Clock::now() - t_stop, 20s) << Secs(Clock::now() - t_stop);
  EXPECT_EQ(parent_.Output().find(kChildKey), std::string::npos);
}

}  // namespace
}  // namespace tree_e2e
