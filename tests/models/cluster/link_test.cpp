// The live link against a scripted child: what it dials with, what it
// merges of the frames the child writes, and how it fails and redials.
#include "models/cluster/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <future>
#include <thread>

#include "ffrule/testutil/engine_env.h"
#include "testutil/scripted_child.h"

namespace models::cluster {
namespace {

using namespace std::chrono_literals;
using testutil::ScriptedChild;
using Clock = std::chrono::steady_clock;

// Child 1 gave the id 5 to the local stream 100.
class LinkTest : public testutil::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    registry_ = morvo_claster::Registry::Make(
        {[]() -> boost::asio::io_context& { return testutil::TestRuntime().ServeLoop(0); }, {}});
    child_.SetScript([](const ScriptedChild::Request&) {
      return ScriptedChild::Reply{200, R"({"remote_id":5})"};
    });
  }
  void TearDown() override {
    if (link_) {
      link_->Cancel();
      EXPECT_TRUE(testutil::Eventually([&] { return ended_->load(); }, 10s));
    }
    EngineTest::TearDown();
  }

  void Register(const std::string& key) {
    auto s = std::make_shared<morvo_claster::Server>();
    s->Name = "child";
    s->IP = "127.0.0.1";
    s->Port = child_.Port();
    s->APIKey = key;
    ASSERT_FALSE(registry_->AddServer(s));
    std::promise<base::Error> done;
    registry_->StartProcess(1, " x", "", 100, [&](base::Error e) { done.set_value(e); });
    ASSERT_FALSE(done.get_future().get());
    auto d = std::make_shared<ffrule::ffprocess::ProcDesc>();
    d->Id = 100;
    d->Name = "s100";
    d->ServerId = 1;
    ASSERT_FALSE(table_->AddProcess(d).err);
  }
  void StartLink(LinkTimings t, std::shared_ptr<base::Clock> clock = base::Clock::System()) {
    LinkEnv env{registry_, table_.get(), channel_, t, std::move(clock)};
    link_ = Link::Start(testutil::TestRuntime().ServeLoop(0), env, registry_->GetServer(1).value,
                        [ended = ended_] { *ended = true; });
  }
  std::string Status() { return registry_->GetDisplayServers()[0].StatusCode; }
  // The pid the stream shows: 0 without a reported state, -1 without the stream.
  int64_t Pid() {
    auto d = table_->GetStateById(100);
    if (!d) return -1;
    return d->State ? d->State->PID : 0;
  }
  size_t Logged(const std::string& msg) const { return log_->Find(msg).size(); }

  ScriptedChild child_;
  std::shared_ptr<morvo_claster::Registry> registry_;
  std::shared_ptr<ffrule::fflog::LogRecordChannel> channel_ =
      std::make_shared<ffrule::fflog::LogRecordChannel>();
  std::shared_ptr<Link> link_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

std::string Dp(int id, int pid) {
  return fmt::format(
      R"({{"dp":[{{"id":{},"profile_id":1,"name":"n","group":"","is_active":true,"server_id":0,)"
      R"("next_cron":null,"stream_triggers":null,"state":{{"pid":{},"gpu":0,"cpu":0,"rss":0,)"
      R"("vms":0,"uptime":"0:00:01"}}}}],"socket_state":{{"status_code":1,"system_metrics":null}},)"
      R"("log":null,"servers_status":null}})",
      id, pid);
}

TEST_F(LinkTest, DialsWithTheKeyAndMergesEveryFramingOfAMessage) {
  Register("k");
  StartLink({.redial = 3s});
  ASSERT_TRUE(child_.WaitConnections(1));
  auto up = child_.Upgrades().at(0);
  EXPECT_EQ(up.method, "GET");
  EXPECT_EQ(up.target, "/ws");
  EXPECT_EQ(up.Header("X-API-Key"), "k");
  auto connected = Clock::now();

  // A whole message: the paired entry (5) lands on 100, the other is
  // dropped; the state makes the child Online.
  ASSERT_TRUE(child_.SendText(Dp(5, 55)));
  ASSERT_TRUE(testutil::Eventually([&] { return Pid() == 55 && Status() == "Online"; }, 10s));

  // A message in three frames is one message.
  std::string log =
      R"({"log":[{"id":1,"source_id":5,"message":"frame=1","event":0,"timestamp":"2026-08-19T18:36:11Z"}]})";
  ASSERT_TRUE(child_.SendFragments({log.substr(0, 5), log.substr(5, 20), log.substr(25)}));
  std::optional<ffrule::fflog::LogRecord> got;
  ASSERT_TRUE(testutil::Eventually([&] { return (got = channel_->TryTake()).has_value(); }, 10s));
  EXPECT_EQ(got->SourceId, 100);
  EXPECT_EQ(got->Message, "frame=1");

  // A bad message is dropped with its WARN; the link reads on.
  ASSERT_TRUE(child_.SendText("not json"));
  ASSERT_TRUE(child_.SendText(Dp(5, 56)));
  ASSERT_TRUE(testutil::Eventually([&] { return Pid() == 56; }, 10s));
  EXPECT_EQ(Logged("Error parsing socket data"), 1u);

  // A ping is answered with its payload.
  ASSERT_TRUE(child_.SendPing("hi"));
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        for (const auto& f : child_.ClientFrames()) {
          if (f.opcode == 0xA && f.payload == "hi") return true;
        }
        return false;
      },
      10s));

  // A close after a connection that lasted the redial time: one WARN,
  // Offline with no pid, and a new dial at once.
  std::this_thread::sleep_until(connected + 3100ms);
  ASSERT_TRUE(child_.SendClose());
  auto closed = Clock::now();
  ASSERT_TRUE(child_.WaitConnections(2, 10s));
  EXPECT_LT(Clock::now() - closed, 2500ms);
  EXPECT_EQ(Logged("failed to read message from server"), 1u);
  EXPECT_EQ(Pid(), 0);
  EXPECT_EQ(Status(), "Offline");
}

TEST_F(LinkTest, ShortLivedConnectionsAreNotRedialledInAHotLoop) {
  Register("k");
  StartLink({.redial = 2s});
  ASSERT_TRUE(child_.WaitConnections(1));
  auto t0 = Clock::now();
  child_.DropConnection();
  ASSERT_TRUE(child_.WaitConnections(2, 10s));
  EXPECT_GE(Clock::now() - t0, 1500ms);
}

// On a driven clock, with the product's timings: a dropped connection is
// dialled again once it is 5 s old, to the nanosecond; one that lasted that
// long is dialled again at once.
TEST_F(LinkTest, ADroppedLinkIsDialledAgainOnceItIsFiveSecondsOld) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds lasted;
    std::chrono::nanoseconds pause;  // before the next dial
  };
  const Case cases[] = {
      {"dropped at once", 0s, 5s},
      {"dropped after 3 s", 3s, 2s},
      {"dropped after 5 s", 5s, 0s},
  };
  auto clock = std::make_shared<testutil::DrivenClock>();
  Register("k");
  LinkTimings product;
  ASSERT_EQ(product.redial, 5s);
  StartLink(product, clock);
  size_t conn = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(child_.WaitConnections(conn));
    // A merged push shows the link reads this connection, so its age counts
    // from now on.
    int pid = 50 + static_cast<int>(conn);
    ASSERT_TRUE(child_.SendText(Dp(5, pid)));
    ASSERT_TRUE(testutil::Eventually([&] { return Pid() == pid; }, 20s));
    EXPECT_EQ(clock->ArmedCount(), 0u);
    clock->Advance(c.lasted);
    child_.DropConnection();
    if (c.pause > 0s) {
      ASSERT_TRUE(testutil::Eventually([&] { return clock->ArmedCount() == 1; }, 20s));
      EXPECT_EQ(clock->NextIn(), c.pause);
      // Just before the pause has passed nothing is dialled.
      clock->Advance(c.pause - 1ns);
      EXPECT_EQ(clock->ArmedCount(), 1u);
      EXPECT_EQ(child_.Connections(), conn);
      clock->Advance(1ns);
    }
    conn++;
    ASSERT_TRUE(child_.WaitConnections(conn, 20s));
    EXPECT_EQ(clock->ArmedCount(), 0u);
  }
}

TEST_F(LinkTest, SilentChildIsOfflineAfterTheIdleLimit) {
  Register("k");
  StartLink({.redial = 500ms, .idle = 1s});
  ASSERT_TRUE(child_.WaitConnections(1));
  ASSERT_TRUE(child_.SendText(Dp(5, 55)));
  ASSERT_TRUE(testutil::Eventually([&] { return Status() == "Online"; }, 10s));
  ASSERT_TRUE(testutil::Eventually([&] { return Status() == "Offline"; }, 10s));
  // The record is marked down first and the warning logged after it.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return !log_->Find("failed to read message from server").empty(); }, 10s));
  EXPECT_EQ(
      testutil::LogCapture::Attr(log_->Find("failed to read message from server").at(0), "error"),
      "no message within 1 s");
  EXPECT_TRUE(child_.WaitConnections(2, 10s));
}

// A message over the limit, whole in one frame, growing frame by frame
// without an end, or announced by a frame head after which a hung child
// neither writes nor closes, is cut with one WARN that names the limit; the
// link dials again and the child is Online with its next push. The child
// writes on its own thread and only on the connection it began on, as a
// real child would: what it writes after the cut must not reach the next
// connection (the link would rightly refuse a continuation there too).
TEST_F(LinkTest, AMessageOverTheLimitIsCutAndTheLinkRedialled) {
  Register("k");
  // The hung child's closing ends by the idle limit.
  StartLink({.redial = 200ms, .idle = 10s});
  ASSERT_TRUE(child_.WaitConnections(1));
  ASSERT_TRUE(child_.SendText(Dp(5, 55)));
  ASSERT_TRUE(testutil::Eventually([&] { return Status() == "Online"; }, 10s));

  const std::string mib(size_t{1} << 20, ' ');
  struct Case {
    const char* name;
    bool ignore_close;
    // Writes on connection `conn` until it is done or a write fails.
    std::function<void(size_t conn)> send;
  } cases[] = {
      {"one frame", false,
       [&](size_t conn) {
         child_.SendFrameOn(conn, 0x1, std::string(kMaxLinkMessage + 1, ' '), true);
       }},
      {"frames without an end", false,
       [&](size_t conn) {
         if (!child_.SendFrameOn(conn, 0x1, mib, false)) return;
         while (child_.SendFrameOn(conn, 0x0, mib, false)) {
         }
       }},
      {"a head over the limit from a hung child", true,
       [&](size_t conn) { child_.SendFrameHead(conn, 0x1, kMaxLinkMessage + 1, true); }},
  };
  const std::string warn = "failed to read message from server";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    child_.IgnoreClose(c.ignore_close);
    const size_t warned = Logged(warn);
    const size_t conn = child_.Connections();
    std::thread writer([&] { c.send(conn); });
    bool cut = testutil::Eventually([&] { return Logged(warn) > warned; }, 30s);
    // A writer still blocked (the link neither read nor cut) ends here.
    child_.DropConnection(conn);
    writer.join();
    ASSERT_TRUE(cut);
    EXPECT_EQ(Status(), "Offline");
    ASSERT_TRUE(child_.WaitConnections(conn + 1, 10s));
    ASSERT_TRUE(child_.SendText(Dp(5, 57)));
    ASSERT_TRUE(testutil::Eventually([&] { return Status() == "Online" && Pid() == 57; }, 10s));
    auto warns = log_->Find(warn);
    ASSERT_EQ(warns.size(), warned + 1);
    EXPECT_EQ(testutil::LogCapture::Attr(warns.back(), "error"),
              "The WebSocket message exceeded the locally configured limit");
    EXPECT_EQ(child_.Connections(), conn + 1);
  }
}

TEST_F(LinkTest, NoKeyNoDial) {
  Register("");
  StartLink({});
  ASSERT_TRUE(testutil::Eventually([&] { return ended_->load(); }, 10s));
  link_.reset();
  EXPECT_EQ(Logged("no credentials provided for server"), 1u);
  EXPECT_TRUE(child_.Upgrades().empty());
}

// Streams placed on a child whose calls fail for a while. The child
// answers each start with an id of its own; while cut it refuses every call
// (and, with `refuse_links`, every dial of the live link).
class ConvergeTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    child_.SetScript([this](const ScriptedChild::Request&) {
      if (cut_) return ScriptedChild::Reply{500, "cut"};
      return ScriptedChild::Reply{200, fmt::format(R"({{"remote_id":{}}})", ++remote_ids_)};
    });
    auto s = std::make_shared<morvo_claster::Server>();
    s->Name = "child";
    s->IP = "127.0.0.1";
    s->Port = child_.Port();
    s->APIKey = "k";
    ASSERT_FALSE(registry_->AddServer(s));
    engine_->remote.Set(registry_);
  }
  void TearDown() override {
    cut_ = false;
    engine_->remote.Set(nullptr);
    LinkTest::TearDown();
  }
  void Cut(bool on, bool refuse_links = false) {
    cut_ = on;
    child_.RefuseUpgrades(on && refuse_links ? 503 : 0);
  }

  // A stream on the child whose command text is " -i <name>.ts out.ts".
  std::shared_ptr<ffrule::ffprocess::FFproc> Place(const std::string& name, bool active) {
    auto d = std::make_shared<ffrule::ffprocess::ProcDesc>();
    d->Name = name;
    d->Profile = Profile("ffmpeg", "ffmpeg -i " + name + ".ts out.ts");
    d->ServerId = 1;
    d->IsActive = active;
    EXPECT_FALSE(table_->AddProcess(d).err);
    return table_->GetFFproc(d->Id);
  }
  static std::string Text(const std::string& name) { return " -i " + name + ".ts out.ts"; }

  // The calls the child got from the `from`-th on, each as "<what> <name>"
  // ("start", "stop") or "check <names>" in the order listed.
  std::vector<std::string> Calls(size_t from) const {
    std::vector<std::string> out;
    auto reqs = child_.Requests();
    for (size_t i = from; i < reqs.size(); i++) {
      auto v = boost::json::parse(reqs[i].body);
      auto name = [](const boost::json::value& cmd) {
        std::string t(cmd.as_string());
        return t.substr(4, t.find(".ts") - 4);  // " -i " <name> ".ts out.ts"
      };
      if (reqs[i].target.ends_with("/check")) {
        std::string c = "check";
        if (const auto& list = v.at("cmd"); list.is_array()) {
          for (const auto& cmd : list.as_array()) c += " " + name(cmd);
        }
        out.push_back(c);
      } else {
        bool stop = reqs[i].target.ends_with("/stop");
        out.push_back((stop ? "stop " : "start ") + name(v.at("command")));
      }
    }
    return out;
  }
  static size_t Count(const std::vector<std::string>& calls, const std::string& call) {
    return std::count(calls.begin(), calls.end(), call);
  }
  size_t Failures() const { return Logged("failed to execute action"); }

  std::atomic<bool> cut_{false};
  std::atomic<int> remote_ids_{10};
};

// A start, a stop and a restart asked for while the child refuses its calls
// and the link stays up are each answered as asked and fail once; the first
// proof that the child is reachable again (a push, or a call that
// succeeds) brings one check that lists every active stream, the command
// of the one whose start failed built for it, and leaves out the stopped
// one; then the starts are sent again and the restarted stream is stopped
// and started once. Nothing more is sent for the same failures.
TEST_F(ConvergeTest, FailedCallsWhileTheLinkHoldsAreMendedAtTheNextProof) {
  for (bool by_push : {true, false}) {
    SCOPED_TRACE(by_push ? "a push" : "a call that succeeds");
    auto kept = Place("kept", true), stopped = Place("stopped", true);
    auto restarted = Place("restarted", true), started = Place("started", false);
    // Their starts answered: none can prove the child reachable during the cut.
    auto running = [](const auto& p) { return p->RunPhase() == ffrule::ffprocess::Phase::Running; };
    ASSERT_TRUE(testutil::Eventually(
        [&] { return running(kept) && running(stopped) && running(restarted); }, 20s));
    if (!link_) {
      // No push comes while the link is cut: it outlives the test.
      StartLink({.redial = 300ms, .idle = 300s});
      ASSERT_TRUE(child_.WaitConnections(1));
      // The link-up check and its starts, every one of them: a start still
      // on its way would be counted among the calls of the cut below.
      ASSERT_TRUE(testutil::Eventually(
          [&] {
            auto calls = Calls(0);
            return Count(calls, "start kept") >= 2 && Count(calls, "start stopped") >= 2 &&
                   Count(calls, "start restarted") >= 2;
          },
          20s));
    }

    Cut(true);
    const size_t failed = Failures();
    size_t from = child_.Requests().size();
    table_->StopProcess(stopped->ProcessID());
    table_->RestartProcess(restarted->ProcessID());
    table_->StartProcess(started->ProcessID());
    // The stop, the restart's stop and start, the start: each fails once.
    ASSERT_TRUE(testutil::Eventually([&] { return Failures() >= failed + 4; }, 20s));
    EXPECT_EQ(Failures(), failed + 4);
    auto cut_calls = Calls(from);
    std::sort(cut_calls.begin(), cut_calls.end());
    EXPECT_EQ(cut_calls, (std::vector<std::string>{"start restarted", "start started",
                                                   "stop restarted", "stop stopped"}));
    EXPECT_TRUE(restarted->MayRunOnServer());
    EXPECT_TRUE(started->CmdString().empty());
    EXPECT_TRUE(registry_->CheckOwed(1));

    Cut(false);
    from = child_.Requests().size();
    std::shared_ptr<ffrule::ffprocess::FFproc> extra;
    if (by_push) {
      ASSERT_TRUE(child_.SendText(Dp(99, 9)));
    } else {
      extra = Place("extra", true);
    }
    std::vector<std::string> calls;
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          calls = Calls(from);
          return Count(calls, "start restarted") == 1 && Count(calls, "start started") == 1 &&
                 Count(calls, "start kept") == 1;
        },
        20s))
        << testing::PrintToString(Calls(from));
    // Whatever else comes in the next moments, nothing is sent twice.
    std::this_thread::sleep_for(1s);
    calls = Calls(from);
    std::vector<std::string> want = {
        by_push ? "check kept restarted started" : "check kept restarted started extra",
        "stop restarted", "start restarted", "start started", "start kept"};
    // The new stream's own start is the proof; the check's starts send it again.
    if (!by_push) want.insert(want.end(), {"start extra", "start extra"});
    std::sort(want.begin(), want.end());
    auto got = calls;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    // The check comes first; the restart's stop before its start.
    EXPECT_EQ(calls.at(by_push ? 0 : 1).substr(0, 5), "check");
    EXPECT_LT(std::find(calls.begin(), calls.end(), "stop restarted"),
              std::find(calls.begin(), calls.end(), "start restarted"));
    EXPECT_FALSE(registry_->CheckOwed(1));
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          return !restarted->MayRunOnServer() && !started->CmdString().empty() &&
                 !stopped->IsActive();
        },
        20s));
    for (const auto& p : {kept, stopped, restarted, started, extra}) {
      if (p) table_->DeleteProcess(p->ProcessID());
    }
    ASSERT_EQ(table_->ProcessCount(), 0u);
  }
}

// A cut longer than the read limit drops the link; a stop asked for
// meanwhile leaves no active stream there, so the link-up check is sent with
// an empty list, once, and ends the stream's run on the child. Without a
// failed call, a link-up with nothing to keep sends no check.
TEST_F(ConvergeTest, AStopDuringALongCutIsCheckedAtLinkUpWithAnEmptyList) {
  auto only = Place("only", true);
  ASSERT_TRUE(testutil::Eventually([&] { return !only->CmdString().empty(); }, 20s));
  StartLink({.redial = 300ms, .idle = 1s});
  ASSERT_TRUE(child_.WaitConnections(1));
  ASSERT_TRUE(testutil::Eventually([&] { return Count(Calls(0), "check only") == 1; }, 20s));

  Cut(true, true);
  ASSERT_TRUE(testutil::Eventually([&] { return Status() == "Offline"; }, 20s));
  const size_t failed = Failures();
  table_->StopProcess(only->ProcessID());
  ASSERT_TRUE(testutil::Eventually([&] { return Failures() == failed + 1; }, 20s));
  EXPECT_TRUE(only->MayRunOnServer());
  const size_t from = child_.Requests().size();
  const size_t conns = child_.Connections();

  Cut(false);
  ASSERT_TRUE(child_.WaitConnections(conns + 1));
  ASSERT_TRUE(testutil::Eventually([&] { return !only->MayRunOnServer(); }, 20s));
  EXPECT_EQ(Calls(from), std::vector<std::string>{"check"});

  // The link drops again and comes back: nothing failed, nothing to keep.
  child_.DropConnection();
  ASSERT_TRUE(child_.WaitConnections(conns + 2));
  ASSERT_TRUE(child_.SendText(Dp(99, 9)));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Calls(from), std::vector<std::string>{"check"});
}

}  // namespace
}  // namespace models::cluster
