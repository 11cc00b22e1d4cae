// The registry, the server records and the machine-API client against
// scripted children on loopback ports.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <future>

#include "ffrule/runtime/runtime.h"
#include "ffrule/testutil/engine_env.h"
#include "morvo_claster/morvo_claster.h"
#include "testutil/scripted_child.h"

namespace morvo_claster {
namespace {

using namespace std::chrono_literals;
using testutil::ScriptedChild;
using Clock = std::chrono::steady_clock;

// Waits for the one answer of an asynchronous call.
template <typename T, typename Start>
T Await(Start start) {
  // The promise is shared by this frame and the callback, so an answer that comes after the wait
  // has given up still finds it alive. std::promise is move-only, so a lambda holding it directly
  // could not be copied.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  start([p](T v) { p->set_value(std::move(v)); });
  // Giving up records a failure and returns a default T, so the calling test runs on with an empty
  // value instead of hanging for good.
  if (f.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return T{};
  }
  return f.get();
}

std::shared_ptr<Server> Record(int64_t id, const std::string& name, int port = 1,
                               const std::string& key = "key") {
  auto s = std::make_shared<Server>();
  s->Id = id;
  s->Name = name;
  s->IP = "127.0.0.1";
  s->Port = port;
  s->APIKey = key;
  return s;
}

// The error texts of a start, a stop and a state-log page ("" when none).
std::string StartError(const api_client::Client& c) {
  return Await<base::Result<int64_t>>([&](auto done) { c.StartProcess(" x", "", done); })
      .err.Text();
}
std::string StopError(const api_client::Client& c) {
  return Await<base::Error>([&](auto done) { c.StopProcess(" x", done); }).Text();
}
std::string LogsError(const api_client::Client& c) {
  return Await<base::Result<api_client::ServerStateLogPage>>(
             [&](auto done) { c.GetServerStateLog(1, 20, done); })
      .err.Text();
}

// Keeps the order of GetServers, so comparing with a list checks the order as well as the members.
std::vector<int64_t> Ids(const Registry& r) {
  std::vector<int64_t> ids;
  for (const auto& s : r.GetServers()) ids.push_back(s->Id);
  return ids;
}

// Gives each test a runtime whose loop carries the calls, and a capture of the log. The destructor
// body resets the log handler first; then log_ and rt_ go, in reverse order of declaration.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : rt_(1, 1) {}
  // The lambda holds this fixture's address, so a registry must not ask for a loop once the
  // fixture is gone; the tests keep it in a local.
  std::shared_ptr<Registry> Make(api_client::Limits limits = {}) {
    return Registry::Make(
        {[this]() -> boost::asio::io_context& { return rt_.ServeLoop(0); }, limits});
  }
  ~RegistryTest() override { base::log::SetHandler(nullptr); }
  size_t Logged(const std::string& msg) const { return log_->Find(msg).size(); }
  ffrule::runtime::Runtime rt_;
  std::shared_ptr<testutil::LogCapture> log_ = testutil::LogCapture::Install();
};

TEST_F(RegistryTest, IdsAndOrderOfTheList) {
  auto r = Make();
  ASSERT_FALSE(r->AddServer(Record(0, "a", 1)));
  EXPECT_EQ(Ids(*r), (std::vector<int64_t>{1}));

  MorvoCluster loaded;
  loaded.Servers = {Record(3, "c", 3), Record(7, "g", 7)};
  // The load replaces the list: id 1, added above, is in none of the later lists.
  r->LoadCluster(loaded);
  // The new id is one above the highest held: with 3 and 7 it is 8.
  ASSERT_FALSE(r->AddServer(Record(0, "h", 8)));
  EXPECT_EQ(Ids(*r), (std::vector<int64_t>{3, 7, 8}));
  EXPECT_FALSE(r->DeleteServer(8));
  // With 8 deleted the highest id is 7 again, so 8 is given out a second time. Anything kept by
  // server id must therefore be dropped along with the server.
  ASSERT_FALSE(r->AddServer(Record(0, "h2", 9)));
  EXPECT_EQ(Ids(*r), (std::vector<int64_t>{3, 7, 8}));

  // An update takes the place of the record and starts Unknown.
  SocketState online{morvo_servers::StatusOnline, nullptr};
  // Going Online first makes the Unknown seen after the update prove a reset; a fresh record would
  // be Unknown anyway.
  ASSERT_FALSE(r->UpdateServer(online, 7));
  EXPECT_FALSE(r->AddServer(Record(7, "g2", 7)));
  EXPECT_EQ(Ids(*r), (std::vector<int64_t>{3, 7, 8}));
  EXPECT_EQ(r->GetServer(7).value->Name, "g2");
  EXPECT_EQ(r->GetDisplayServers()[1].StatusCode, "Unknown");

  // An unknown id changes nothing.
  EXPECT_EQ(r->AddServer(Record(5, "e", 5)).Text(), "server not found");
  EXPECT_EQ(Logged("server id 5 not found"), 1u);
  EXPECT_EQ(Ids(*r), (std::vector<int64_t>{3, 7, 8}));

  EXPECT_FALSE(r->DeleteServer(7));
  EXPECT_EQ(Ids(*r), (std::vector<int64_t>{3, 8}));
  EXPECT_EQ(r->DeleteServer(42).Text(), "server not found");
  EXPECT_EQ(r->GetServer(42).err.Text(), "server not found");
}

// Two records of one child would each delete the other's streams at the
// child's next restart: a second record for an address is refused.
TEST_F(RegistryTest, OneRecordPerAddress) {
  auto r = Make();
  auto record = [](int64_t id, const std::string& name, const std::string& ip, int port) {
    auto s = Record(id, name, port);
    s->IP = ip;
    return s;
  };
  ASSERT_FALSE(r->AddServer(record(0, "a", "child-a.local", 9001)));
  ASSERT_FALSE(r->AddServer(record(0, "b", "127.0.0.1", 9002)));
  // The stored form of the whole list, taken before the refused calls and compared after each one,
  // so a partial change to a stored field shows up.
  auto stored = [&] {
    std::string out;
    base::JsonWriter w(out);
    r->WriteCluster(w);
    return out;
  };
  const std::string before = stored();
  // Records a and b hold ids 1 and 2. The first two cases add with id 0, the last two change an
  // existing record, and the second shows that hosts are compared without regard to letter case.
  struct Case {
    const char* name;
    int64_t id;
    const char* ip;
    int port;
  } refused[] = {
      {"a new record at a's address", 0, "child-a.local", 9001},
      {"a's host name in other letters", 0, "Child-A.LOCAL", 9001},
      {"b changed to a's address", 2, "child-a.local", 9001},
      {"a changed to b's address", 1, "127.0.0.1", 9002},
  };
  for (const Case& c : refused) {
    base::Error err = r->AddServer(record(c.id, "twin", c.ip, c.port));
    EXPECT_TRUE(err.Is(ErrServerAddressExists)) << c.name << ": " << err.Text();
    EXPECT_EQ(err.Text(), "server with this address already exists") << c.name;
    EXPECT_EQ(stored(), before) << c.name;
  }
  // A record keeps its own address through a change; another port or host
  // is another child.
  EXPECT_FALSE(r->AddServer(record(1, "a renamed", "child-a.local", 9001)));
  EXPECT_EQ(r->GetServer(1).value->Name, "a renamed");
  EXPECT_FALSE(r->AddServer(record(0, "c", "child-a.local", 9002)));
  EXPECT_FALSE(r->AddServer(record(0, "d", "127.0.0.2", 9002)));
  EXPECT_EQ(Ids(*r), (std::vector<int64_t>{1, 2, 3, 4}));
  // Once a record is deleted its address is free again.
  ASSERT_FALSE(r->DeleteServer(2));
  EXPECT_FALSE(r->AddServer(record(0, "b again", "127.0.0.1", 9002)));
}

TEST_F(RegistryTest, StatusDisplayAndApplications) {
  auto r = Make();
  auto s = Record(0, "a");
  s->Application = "/opt/ff";
  s->AlternativeApplications = std::vector<morvo_servers::Application>{{4, "/opt/ff4"}};
  ASSERT_FALSE(r->AddServer(s));
  auto metrics = std::make_shared<const morvo_servers::SystemMetrics>(
      morvo_servers::SystemMetrics{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});

  // The cases run in order on one server, each starting from the state the one before it left.
  struct Case {
    const char* name;
    std::function<void()> change;
    bool stopped;
    std::string display;
  } cases[] = {
      {"loaded", [] {}, false,
       R"({"id":1,"name":"a","ip":"127.0.0.1","port":1,"api_key":"","status_code":"Unknown","system_metrics":null})"},
      {"online",
       [&] {
         ASSERT_FALSE(r->UpdateServer({morvo_servers::StatusOnline, metrics}, 1));
       },
       false,
       R"({"id":1,"name":"a","ip":"127.0.0.1","port":1,"api_key":"","status_code":"Online","system_metrics":{"cpu_usage":1,"memory_used":2,"memory_total":3,"load_1min":4,"load_5min":5,"load_15min":6,"disk_used":7,"disk_total":8,"uptime_seconds":9,"uptime_application":10,"cpu_core_count":11}})"},
      {"down", [&] { r->SetDown(r->GetServer(1).value); }, true,
       R"({"id":1,"name":"a","ip":"127.0.0.1","port":1,"api_key":"","status_code":"Offline","system_metrics":null})"},
      {"strange code",
       [&] {
         // A code with no name is shown by its number instead of being refused. The expected text
         // has )" after the 9, which would close a plain raw string, hence its j delimiter.
         ASSERT_FALSE(r->UpdateServer({9, nullptr}, 1));
       },
       false,
       R"j({"id":1,"name":"a","ip":"127.0.0.1","port":1,"api_key":"","status_code":"StatusCode(9)","system_metrics":null})j"},
  };
  for (const auto& c : cases) {
    c.change();
    // Only the Offline case counts as stopped; Unknown and an unnamed code do not.
    EXPECT_EQ(r->IsServerStoped(1), c.stopped) << c.name;
    // The record's key is "key", yet the display form gives an empty api_key, and the metrics go
    // back to null once the child is down.
    EXPECT_EQ(base::ToJson(r->GetDisplayServers()[0]), c.display) << c.name;
  }
  // An unknown id is reported as not stopped, so a false here does not mean that the server
  // exists; IsServerExist answers that.
  EXPECT_FALSE(r->IsServerStoped(2));
  EXPECT_FALSE(r->IsServerExist(2));
  EXPECT_EQ(r->UpdateServer({1, nullptr}, 2).Text(), "server not found");

  EXPECT_EQ(r->GetServerApplication(1).value, "/opt/ff");
  EXPECT_EQ(r->GetServerAlternativeApplications(1, 4).value, "/opt/ff4");
  // Server and application are looked up apart: a known server without that application id gives a
  // different error from an unknown server.
  EXPECT_EQ(r->GetServerAlternativeApplications(1, 5).err.Text(),
            "alternative application not found");
  EXPECT_EQ(r->GetServerAlternativeApplications(2, 4).err.Text(), "server not found");
  EXPECT_EQ(r->GetServerApplication(2).err.Text(), "server not found");
}

TEST_F(RegistryTest, StoredFormKeepsTheKeyAndNoRunTimeParts) {
  // The first record has an unknown field, extra, and lacks alternative_applications. The written
  // form drops the former and gives the latter as null; the second record comes back unchanged.
  auto [v, err] = base::ParseJson(
      R"({"Servers":[{"id":2,"name":"n","ip":"h","port":80,"api_key":"k","application":"","extra":1},)"
      R"({"id":3,"name":"m","ip":"h2","port":81,"api_key":"k2","application":"/a","alternative_applications":[{"id":1,"path":"/b"}]}]})");
  ASSERT_FALSE(err);
  MorvoCluster c;
  ASSERT_FALSE(MorvoCluster::FromJson(v, c));
  auto r = Make();
  r->LoadCluster(c);
  // Gives record 2 a status, so that its absence from the output below means something.
  ASSERT_FALSE(r->UpdateServer({morvo_servers::StatusOnline, nullptr}, 2));
  std::string out;
  {
    base::JsonWriter w(out);
    r->WriteCluster(w);
  }
  EXPECT_EQ(
      out,
      R"({"Servers":[{"id":2,"name":"n","ip":"h","port":80,"api_key":"k","application":"","alternative_applications":null},)"
      R"({"id":3,"name":"m","ip":"h2","port":81,"api_key":"k2","application":"/a","alternative_applications":[{"id":1,"path":"/b"}]}]})");

  // Null, an empty object and a null list all load as no servers, and the empty list is written as
  // [], not null.
  for (const char* text : {"null", "{}", R"({"Servers":null})"}) {
    auto [e, perr] = base::ParseJson(text);
    MorvoCluster empty;
    EXPECT_FALSE(MorvoCluster::FromJson(e, empty)) << text;
    EXPECT_TRUE(empty.Servers.empty()) << text;
    EXPECT_EQ(base::ToJson(empty), R"({"Servers":[]})");
  }
  auto [bad, berr] = base::ParseJson(R"({"Servers":[{"port":"x"}]})");
  MorvoCluster none;
  EXPECT_TRUE(MorvoCluster::FromJson(bad, none));
}

// Every request goes out as the child's routes expect it.
TEST_F(RegistryTest, ClientRequestsAreExact) {
  ScriptedChild child;
  // A start gets id 7, the log route is matched by prefix because its query follows, and
  // everything else, here the stop and the check, gets an empty 200, which the client must accept
  // as success.
  child.SetScript([](const ScriptedChild::Request& req) -> ScriptedChild::Reply {
    if (req.target == "/api/v1/zonds/processes") return {200, R"({"remote_id":7})"};
    if (req.target.starts_with("/api/v1/servers/0/logs")) {
      return {
          200,
          R"({"data":[{"id":3,"uptime":"2026-08-19T18:36:11Z","downtime":"2026-08-19T19:00:00+02:00"}],"meta":{"page":2,"per_page":20,"total":21}})"};
    }
    return {200, ""};
  });
  api_client::Client c("127.0.0.1", child.Port(), "the-key",
                       {[this]() -> boost::asio::io_context& { return rt_.ServeLoop(0); }, {}});
  EXPECT_EQ(c.MakeUrl("servers/0/logs?page=2&per_page=20"),
            "http://127.0.0.1:" + std::to_string(child.Port()) +
                "/api/v1/servers/0/logs?page=2&per_page=20");

  using R64 = base::Result<int64_t>;
  EXPECT_EQ(Await<R64>([&](auto done) { c.StartProcess(" -i a.ts", "/opt/ff", done); }).value, 7);
  // With an empty application the field is left out of the body rather than sent empty, as the
  // second row of want shows.
  EXPECT_EQ(Await<R64>([&](auto done) { c.StartProcess(" -i a.ts", "", done); }).value, 7);
  EXPECT_FALSE(Await<base::Error>([&](auto done) { c.StopProcess(" -i a.ts", done); }));
  EXPECT_FALSE(Await<base::Error>([&](auto done) {
    c.CheckProcess({" -i b.ts", " -i a.ts"}, done);
  }));
  auto page = Await<base::Result<api_client::ServerStateLogPage>>(
      [&](auto done) { c.GetServerStateLog(2, 20, done); });
  ASSERT_FALSE(page.err) << page.err.Text();
  // Both times come back as the child wrote them, with Z and +02:00 kept rather than turned into
  // one zone.
  EXPECT_EQ(
      base::ToJson(page.value),
      R"({"data":[{"id":3,"uptime":"2026-08-19T18:36:11Z","downtime":"2026-08-19T19:00:00+02:00"}],"meta":{"page":2,"per_page":20,"total":21}})");

  // One row per request in the order of the calls; each Await ends before the next call starts, so
  // that order is fixed.
  struct Want {
    std::string method, target, body;
  } want[] = {
      {"POST", "/api/v1/zonds/processes", R"({"command":" -i a.ts","application":"/opt/ff"})"},
      {"POST", "/api/v1/zonds/processes", R"({"command":" -i a.ts"})"},
      {"POST", "/api/v1/zonds/processes/stop", R"({"command":" -i a.ts"})"},
      {"POST", "/api/v1/zonds/processes/check", R"({"cmd":[" -i b.ts"," -i a.ts"]})"},
      {"GET", "/api/v1/servers/0/logs?page=2&per_page=20", ""},
  };
  auto got = child.Requests();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].method, want[i].method) << i;
    EXPECT_EQ(got[i].target, want[i].target) << i;
    EXPECT_EQ(got[i].body, want[i].body) << i;
    EXPECT_EQ(got[i].Header("Content-Type"), "application/json") << i;
    EXPECT_EQ(got[i].Header("api_key"), "the-key") << i;
  }
}

TEST_F(RegistryTest, ClientErrorTexts) {
  ScriptedChild child;
  int status = 0;
  std::string body;
  // The test thread waits in Await while the script runs elsewhere; the lock guards status and
  // body, which are changed between calls.
  std::mutex mu;
  child.SetScript([&](const ScriptedChild::Request&) -> ScriptedChild::Reply {
    std::lock_guard lock(mu);
    return {status, body};
  });
  api_client::Limits quick{1s, 400ms};
  api_client::Client c("127.0.0.1", child.Port(), "k",
                       {[this]() -> boost::asio::io_context& { return rt_.ServeLoop(0); }, quick});
  auto start = [&] { return StartError(c); };
  auto stop = [&] { return StopError(c); };
  auto logs = [&] { return LogsError(c); };
  auto uptime = [&] {
    return Await<base::Result<api_client::UptimePercet>>(
               [&](auto done) { c.GetUptimePercent(done); })
        .err.Text();
  };
  // Any status tried here other than 200 is an error, 201 included. A stop or start quotes the
  // body, even when it is empty, while the log page and the uptime give the status alone. An empty
  // want marks the two decoding cases, whose text is checked in part below.
  struct Case {
    int status;
    std::string body;
    std::function<std::string()> call;
    std::string want;
  } cases[] = {
      {404, "gone", logs, "non-200 response: 404"},
      {500, "boom", stop, "error on stop process: non-200 response: 500, body: boom"},
      {201, "", logs, "non-200 response: 201"},
      {201, "", start, "error on start process: non-200 response: 201, body: "},
      {200, "nope", start, ""},  // checked below
      {200, "{", logs, ""},
      {500, "", uptime, "error on get uptime percent: non-200 response: 500"},
  };
  for (auto& cs : cases) {
    {
      std::lock_guard lock(mu);
      status = cs.status;
      body = cs.body;
    }
    std::string got = cs.call();
    if (!cs.want.empty()) {
      EXPECT_EQ(got, cs.want) << cs.status << " " << cs.body;
    } else if (cs.body == "nope") {
      EXPECT_TRUE(got.starts_with("error on unmarshal response: ")) << got;
      EXPECT_TRUE(got.ends_with(", nope")) << got;
    } else {
      EXPECT_TRUE(got.starts_with("failed to unmarshal response: ")) << got;
    }
  }

  // No one listening.
  int closed_port;
  {
    // The child takes a port and gives it up at the end of this block, so the later connection
    // finds nobody listening.
    ScriptedChild gone;
    closed_port = gone.Port();
  }
  api_client::Client refused(
      "127.0.0.1", closed_port, "k",
      {[this]() -> boost::asio::io_context& { return rt_.ServeLoop(0); }, quick});
  std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/api/v1/zonds/processes";
  EXPECT_EQ(
      Await<base::Result<int64_t>>([&](auto d) { refused.StartProcess(" x", "", d); }).err.Text(),
      "error on start process: failed to send request: Post \"" + url + "\": dial tcp 127.0.0.1:" +
          std::to_string(closed_port) + ": connect: Connection refused");

  // A child that never answers costs the total limit, no more.
  child.SetScript([](const ScriptedChild::Request&) {
    return ScriptedChild::Reply{200, "", true};
  });
  auto t0 = Clock::now();
  std::string hung = start();
  auto took = Clock::now() - t0;
  EXPECT_TRUE(hung.ends_with("/api/v1/zonds/processes\": no answer within 400 ms")) << hung;
  // The lower bound shows that the limit of 400 ms was waited out, with 50 ms allowed for the
  // timer; the upper one is wide enough for a slow machine.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 10s);
}

// What a child answers is read up to a bound, and what an error quotes of
// it is cut.
TEST_F(RegistryTest, ChildAnswersAreBounded) {
  ScriptedChild child;
  ScriptedChild::Reply reply;
  std::mutex mu;
  child.SetScript([&](const ScriptedChild::Request&) {
    std::lock_guard lock(mu);
    return reply;
  });
  api_client::Client c("127.0.0.1", child.Port(), "k",
                       {[this]() -> boost::asio::io_context& { return rt_.ServeLoop(0); }, {}});
  auto start = [&] { return StartError(c); };
  auto stop = [&] { return StopError(c); };
  auto logs = [&] { return LogsError(c); };
  const std::string over(api_client::kMaxAnswer + 1, 'x');
  // 4095 + 2 + 100000 = 104097 bytes. The two-byte character starts right after the 4095th byte,
  // and the quote ends before it, not in its middle; the note then gives the size of the whole
  // body.
  const std::string long_body = std::string(4095, 'b') + "\xc3\xa9" + std::string(100000, 'c');
  const std::string quoted = std::string(4095, 'b') + " ... (104097 bytes)";
  // A page padded to the bound is still read.
  std::string page = R"({"data":null,"meta":{"page":1,"per_page":20,"total":0}})";
  // Spaces after a JSON value are allowed, so the padded page still decodes at exactly kMaxAnswer
  // bytes.
  page.resize(api_client::kMaxAnswer, ' ');
  // The cases with a fourth reply field of true send no length, so the size can be noticed only
  // while reading. A page, a refusal and a start answer that are too large each have their own
  // prefix, and a refusal keeps its status.
  struct Case {
    const char* name;
    ScriptedChild::Reply reply;
    std::function<std::string()> call;
    std::string want;  // exact, or the end of the text after "*"
  } cases[] = {
      {"a page over the bound", {200, over}, logs, "failed to read body: answer too large"},
      {"a page without a length",
       {200, over, false, true},
       logs,
       "failed to read body: answer too large"},
      {"a page at the bound", {200, page}, logs, ""},
      {"a refusal over the bound",
       {500, over},
       start,
       "error on start process: non-200 response: 500, failed to read body: answer too large"},
      {"a refusal without a length",
       {500, over, false, true},
       stop,
       "error on stop process: non-200 response: 500, failed to read body: answer too large"},
      {"a start answer over the bound",
       {200, over},
       start,
       "error on start process: answer too large"},
      {"a long refusal is quoted in part",
       {500, long_body},
       stop,
       "error on stop process: non-200 response: 500, body: " + quoted},
      {"a long answer that is no JSON", {200, long_body}, start, "*, " + quoted},
      {"a refusal at the quote's bound",
       {500, std::string(api_client::kMaxQuote, 'q')},
       stop,
       "error on stop process: non-200 response: 500, body: " +
           std::string(api_client::kMaxQuote, 'q')},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    {
      std::lock_guard lock(mu);
      reply = cs.reply;
    }
    std::string got = cs.call();
    if (cs.want.starts_with("*")) {
      EXPECT_TRUE(got.starts_with("error on unmarshal response: ")) << got.substr(0, 200);
      EXPECT_TRUE(got.ends_with(cs.want.substr(1))) << got.substr(0, 200);
      EXPECT_LT(got.size(), size_t{8192});
    } else {
      EXPECT_EQ(got, cs.want);
    }
  }
}

TEST_F(RegistryTest, RemoteCallsThroughTheRegistry) {
  ScriptedChild a, b;
  // Makes a script that gives every start the same id, refuses stops, reports an uptime and
  // answers 404 to the rest, which includes the state log.
  auto answer = [](int64_t id) {
    return [id](const ScriptedChild::Request& req) -> ScriptedChild::Reply {
      if (req.target == "/api/v1/zonds/processes")
        return {200, R"({"remote_id":)" + std::to_string(id) + "}"};
      if (req.target == "/api/v1/zonds/processes/stop") return {500, "no such"};
      if (req.target == "/api/v1/system/uptime") {
        return {200, R"({"server_id":0,"uptime":"99.50%","nested_servers_uptime":null})"};
      }
      return {404, ""};
    };
  };
  a.SetScript(answer(5));
  b.SetScript(answer(5));
  auto r = Make({1s, 2s});
  ASSERT_FALSE(r->AddServer(Record(0, "a", a.Port())));
  ASSERT_FALSE(r->AddServer(Record(0, "b", b.Port())));
  // Here server is the registry's id and local the id this side gives the stream; the child's own
  // id comes back in the answer and the registry pairs the two.
  auto start = [&](int64_t server, int64_t local) {
    return Await<base::Error>(
        [&](auto done) { r->StartProcess(server, " -i x", "", local, done); });
  };
  // Both children gave their stream the id 5: each pair stays with its child.
  ASSERT_FALSE(start(1, 100));
  ASSERT_FALSE(start(2, 200));
  EXPECT_EQ(r->GetRealIdProcess(1, 5).value, 100);
  EXPECT_EQ(r->GetRealIdProcess(2, 5).value, 200);
  EXPECT_TRUE(r->GetRealIdProcess(1, 6).err.Is(ErrProcessNotFound));
  EXPECT_TRUE(r->GetRealIdProcess(9, 5).err.Is(ErrProcessNotFound));
  EXPECT_EQ(start(9, 300).Text(), "server not found");

  std::string where = "127.0.0.1:" + std::to_string(a.Port());
  a.SetScript([](const ScriptedChild::Request&) { return ScriptedChild::Reply{500, "refused"}; });
  // The registry's own prefixes, with host and port, stand before the client's error, so one text
  // names the server and the child's reason.
  EXPECT_EQ(start(1, 101).Text(), "failed to start process: failed to start process on server " +
                                      where +
                                      " : error on start process: non-200 response: 500, body: "
                                      "refused");
  // The refused start for 101 left the earlier pair in place: remote id 5 on server 1 still means
  // 100.
  EXPECT_EQ(r->GetRealIdProcess(1, 5).value, 100);

  // The stop's DEBUG line comes whatever its outcome.
  b.SetScript(answer(5));
  EXPECT_EQ(Await<base::Error>([&](auto done) { r->StopProcess(2, " -i x", done); }).Text(),
            "failed to stop process on server 127.0.0.1: error on stop process: non-200 response: "
            "500, body: no such");
  EXPECT_EQ(Logged("Stop process on remote server [sv53]"), 1u);

  // Uptimes: only Online children are asked; a failing one is left out.
  a.SetScript([](const ScriptedChild::Request&) { return ScriptedChild::Reply{500, ""}; });
  auto asked_before = a.Requests().size() + b.Requests().size();
  // Neither child has been given a status, so both are Unknown. The call still has to answer, with
  // an empty list, and the request counts must not move.
  auto none = Await<std::vector<api_client::UptimePercet>>(
      [&](auto done) { r->GetNestedServersUptimes(done); });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(a.Requests().size() + b.Requests().size(), asked_before);
  ASSERT_FALSE(r->UpdateServer({morvo_servers::StatusOnline, nullptr}, 1));
  ASSERT_FALSE(r->UpdateServer({morvo_servers::StatusOnline, nullptr}, 2));
  auto trees = Await<std::vector<api_client::UptimePercet>>(
      [&](auto done) { r->GetNestedServersUptimes(done); });
  ASSERT_EQ(trees.size(), 1u);
  // The child called itself 0; the registry puts in the id it has for the child, 2.
  EXPECT_EQ(base::ToJson(trees[0]),
            R"({"server_id":2,"uptime":"99.50%","nested_servers_uptime":null})");
  EXPECT_EQ(Logged("error getting uptime for server"), 1u);

  auto logs = Await<base::Result<api_client::ServerStateLogPage>>(
      [&](auto done) { r->GetServerStateLog(2, 1, 20, done); });
  EXPECT_EQ(logs.err.Text(), "failed to get server state log: non-200 response: 404");

  // Deleting a server drops the pairs of its streams.
  ASSERT_FALSE(r->DeleteServer(2));
  ASSERT_FALSE(r->AddServer(Record(0, "b again", b.Port())));
  // The new record gets id 2 again, the highest left being 1, so a pair kept from the deleted
  // server would be found here as 200.
  EXPECT_TRUE(r->GetRealIdProcess(2, 5).err.Is(ErrProcessNotFound));
  EXPECT_EQ(r->GetRealIdProcess(1, 5).value, 100);
  r->DeleteProcessPair(100);
  EXPECT_TRUE(r->GetRealIdProcess(1, 5).err.Is(ErrProcessNotFound));
}

// Each kind of call that fails leaves its child owed a check; a call that
// succeeds while the child is owed one tells the child's watcher, one that
// succeeds otherwise tells nothing. Taking the check clears the mark, and
// deleting the server forgets both.
TEST_F(RegistryTest, FailedCallsLeaveTheChildOwedACheck) {
  ScriptedChild child;
  // Atomic, because the script reads it on another thread than the one that sets it.
  std::atomic<bool> refuse{false};
  child.SetScript([&](const ScriptedChild::Request&) {
    if (refuse) return ScriptedChild::Reply{500, "cut"};
    return ScriptedChild::Reply{200, R"({"remote_id":5})"};
  });
  auto r = Make({1s, 2s});
  ASSERT_FALSE(r->AddServer(Record(0, "child", child.Port())));
  std::atomic<int> told{0};
  r->WatchReachable(1, [&] { told++; });
  struct Call {
    const char* name;
    std::function<base::Error()> run;
  } calls[] = {
      {"start",
       [&] {
         return Await<base::Error>([&](auto done) { r->StartProcess(1, " -i x", "", 100, done); });
       }},
      {"stop",
       [&] { return Await<base::Error>([&](auto done) { r->StopProcess(1, " -i x", done); }); }},
      {"check",
       [&] {
         return Await<base::Error>([&](auto done) { r->CheckAliveProcess(1, {" -i x"}, done); });
       }},
  };
  // Each round makes three calls: a success with no check owed, a failure that leaves one owed,
  // and a success that tells the watcher once. The round must end with the mark taken and told
  // back at 0, or the next kind would start from the wrong state.
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    refuse = false;
    ASSERT_FALSE(c.run());
    EXPECT_FALSE(r->CheckOwed(1));
    EXPECT_EQ(told, 0);
    refuse = true;
    EXPECT_TRUE(c.run());
    EXPECT_TRUE(r->CheckOwed(1));
    EXPECT_EQ(told, 0);
    refuse = false;
    ASSERT_FALSE(c.run());
    // Polled, as the call's answer may arrive before the watcher has been told.
    EXPECT_TRUE(testutil::Eventually([&] { return told == 1; }, 10s));
    // The success did not clear the mark: TakeCheck does, returning true once and then false.
    EXPECT_TRUE(r->TakeCheck(1));
    EXPECT_FALSE(r->TakeCheck(1));
    told = 0;
  }
  EXPECT_EQ(Await<base::Error>([&](auto done) { r->CheckAliveProcess(9, {}, done); }).Text(),
            "server not found");
  refuse = true;
  EXPECT_TRUE(calls[0].run());
  ASSERT_FALSE(r->DeleteServer(1));
  EXPECT_FALSE(r->CheckOwed(1));
  // The list is empty, so this record gets id 1 again, and a mark or watcher left over from the
  // old server would show in the checks below.
  ASSERT_FALSE(r->AddServer(Record(0, "again", child.Port())));
  refuse = false;
  ASSERT_FALSE(calls[0].run());
  EXPECT_FALSE(r->CheckOwed(1));
  EXPECT_EQ(told, 0);
}

// A child that never answers holds up nothing else.
TEST_F(RegistryTest, HungChildDelaysNoOtherCall) {
  ScriptedChild hung, good;
  hung.SetScript([](const ScriptedChild::Request&) { return ScriptedChild::Reply{200, "", true}; });
  good.SetScript([](const ScriptedChild::Request&) {
    return ScriptedChild::Reply{200, R"({"remote_id":1})"};
  });
  auto r = Make({1s, 3s});
  ASSERT_FALSE(r->AddServer(Record(0, "hung", hung.Port())));
  ASSERT_FALSE(r->AddServer(Record(0, "good", good.Port())));
  std::promise<base::Error> hung_done;
  // The callback refers to hung_done by reference, so the test must not end before it has run; the
  // wait at the end covers that.
  r->StartProcess(1, " x", "", 10, [&](base::Error e) { hung_done.set_value(e); });
  auto t0 = Clock::now();
  EXPECT_FALSE(Await<base::Error>([&](auto done) { r->StartProcess(2, " x", "", 11, done); }));
  EXPECT_EQ(r->GetDisplayServers().size(), 2u);
  // Two seconds is less than the hung call's limit of three, so a call queued behind it would fail
  // this.
  EXPECT_LT(Clock::now() - t0, 2s);
  auto f = hung_done.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get().Text().ends_with("no answer within 3 s"));
}

}  // namespace
}  // namespace morvo_claster
