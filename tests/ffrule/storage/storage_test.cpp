#include "ffrule/storage/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "ffrule/autoinput/autoinput.h"
#include "ffrule/fflog/fflog.h"
#include "ffrule/ffprocess/remote.h"
#include "ffrule/testutil/engine_env.h"
#include "testutil/blocked_thread.h"

namespace ffrule::storage {
namespace {

using namespace std::chrono_literals;
using ffprocess::ProcDesc;
using testutil::Eventually;
using testutil::Recorder;

class StorageTest : public testutil::EngineTest {
 protected:
  // An inactive stream description (nothing starts).
  static std::shared_ptr<ProcDesc> Desc(const std::string& name, int64_t id = 0,
                                        int64_t profile = 1) {
    auto d = std::make_shared<ProcDesc>();
    d->Name = name;
    d->Id = id;
    d->Profile = profile;
    return d;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& d : table_->GetProcessDesc()) out.push_back(d->Name);
    return out;
  }
};

TEST_F(StorageTest, NamesAreUniqueAndIdsCount) {
  EXPECT_EQ(table_->AddProcess(Desc("cam1")).value, 1);
  auto [id, err] = table_->AddProcess(Desc("cam1"));
  EXPECT_EQ(id, 0);
  EXPECT_EQ(err.Text(), "add process error: process with name 'cam1' already exists");
  EXPECT_EQ(table_->AddProcess(Desc("Cam1")).value, 2);
  EXPECT_EQ(table_->AddProcess(Desc("five", 5)).value, 5);
  EXPECT_EQ(table_->AddProcess(Desc("auto")).value, 7);  // 5 raised the counter to 6
  table_->SetMaxNextID(100);
  EXPECT_EQ(table_->AddProcess(Desc("a101")).value, 101);
  table_->SetMaxNextID(50);
  EXPECT_EQ(table_->AddProcess(Desc("a102")).value, 102);
  EXPECT_EQ(table_->FindProcessByName("five")->Id, 5);
  EXPECT_EQ(table_->FindProcessByName("Five"), nullptr);
  EXPECT_EQ(table_->GetProcess(7)->Name, "auto");
  EXPECT_EQ(table_->GetProcess(8), nullptr);
}

TEST_F(StorageTest, DefaultRestartLimitFillsOnlyZero) {
  table_->SetDefaultRestartLimit(3);
  auto zero = Desc("zero");
  auto five = Desc("five");
  five->RestartLimit = 5;
  ASSERT_FALSE(table_->AddProcess(zero).err);
  ASSERT_FALSE(table_->AddProcess(five).err);
  EXPECT_EQ(zero->RestartLimit, 3);
  EXPECT_EQ(five->RestartLimit, 5);
  table_->SetDefaultRestartLimit(0);
  auto other = Desc("other");
  ASSERT_FALSE(table_->AddProcess(other).err);
  EXPECT_EQ(other->RestartLimit, 0);
}

TEST_F(StorageTest, EmptyTableJson) {
  std::string out;
  base::JsonWriter w(out);
  WriteDisplayList(w, table_->GetProcessDisplayProcessList());
  EXPECT_EQ(out, "null");
  EXPECT_TRUE(table_->GetProcessDesc().empty());
  EXPECT_FALSE(table_->GetProcessTriggersList(101));
}

TEST_F(StorageTest, DisplayListAndReportedRecords) {
  auto d = Desc("cam");
  d->Triggers = triggers::StreamTriggersDesc{std::vector<int64_t>{101}, std::vector<int64_t>{1}};
  ASSERT_FALSE(table_->AddProcess(d).err);
  ASSERT_FALSE(table_->AddProcess(Desc("other")).err);
  auto list = table_->GetProcessDisplayProcessList();
  ASSERT_TRUE(list);
  EXPECT_EQ(
      base::ToJson((*list)[0]),
      R"({"id":1,"profile_id":1,"name":"cam","group":"","is_active":false,"server_id":0,"next_cron":null,)"
      R"("stream_triggers":{"custom_triggers_id":[101],"static_triggers_id":[1]},"state":null})");
  auto triggers = table_->GetProcessTriggersList(101);
  ASSERT_TRUE(triggers);
  ASSERT_EQ(triggers->size(), 2u);
  EXPECT_TRUE((*triggers)[0].Seted);
  EXPECT_FALSE((*triggers)[1].Seted);
  EXPECT_EQ(base::ToJson((*triggers)[0]), R"({"id":1,"name":"cam","seted":true})");

  // A record reported for a stream decides its state, local streams included.
  DisplayProcess reported;
  reported.ServerId = 2;
  reported.State = ffprocess::ProcessState{33, 0, 1.5, 10, 20, "0:00:05"};
  table_->SetRemoteDisplayProcess(2, reported);
  EXPECT_EQ(table_->GetStateById(2)->State->PID, 33);

  // The status routes write the list straight from the table: the same text
  // as the list of records, for every kind of field.
  auto direct = Desc("direct <&>");
  direct->IsDirectProfile = true;
  direct->Group = "g \"1\"";
  ASSERT_FALSE(table_->AddProcess(direct).err);
  std::string copied, straight;
  {
    base::JsonWriter w(copied, 2);
    WriteDisplayList(w, table_->GetProcessDisplayProcessList());
  }
  {
    base::JsonWriter w(straight, 2);
    table_->WriteDisplayProcessList(w);
  }
  EXPECT_EQ(straight, copied);
  EXPECT_NE(straight.find(R"("pid": 33)"), std::string::npos) << straight;
  EXPECT_NE(straight.find(R"("is_direct_profile": true)"), std::string::npos) << straight;
  EXPECT_EQ(table_->ProcessCount(), 3u);
  table_->ForgetServer(2);
  EXPECT_EQ(table_->GetStateById(2)->State->PID, 0);
  EXPECT_EQ(table_->GetStateById(2)->State->Uptime, "-");
  table_->UpServer(2);
  EXPECT_FALSE(table_->GetStateById(2)->State);
  EXPECT_FALSE(table_->GetStateById(99));
}

// The list text the status routes answer and the push carries, and one
// stream's record as its status route writes it, byte for byte: every kind
// of field, escapes, a reported state and one of a forgotten server.
TEST_F(StorageTest, TheListTextAndARecordAreExactlyTheirFields) {
  auto cam = Desc("cam");
  cam->Triggers = triggers::StreamTriggersDesc{std::vector<int64_t>{101}, std::vector<int64_t>{1}};
  ASSERT_FALSE(table_->AddProcess(cam).err);
  auto direct = Desc("direct <&>", 0, 4);
  direct->IsDirectProfile = true;
  direct->Group = "g \"1\"\u2028";
  direct->ServerId = 3;
  ASSERT_FALSE(table_->AddProcess(direct).err);
  auto far = Desc("far");
  far->ServerId = 3;
  ASSERT_FALSE(table_->AddProcess(far).err);
  auto gone = Desc("gone");
  gone->ServerId = 5;
  ASSERT_FALSE(table_->AddProcess(gone).err);
  DisplayProcess reported;
  reported.ServerId = 3;
  reported.State = ffprocess::ProcessState{33, 0, 1.5, 10, 20, "0:00:05"};
  table_->SetRemoteDisplayProcess(3, reported);
  reported.ServerId = 5;
  table_->SetRemoteDisplayProcess(4, reported);
  table_->ForgetServer(5);

  const std::string direct_text =
      R"({"id":2,"profile_id":4,"name":"direct \u003c\u0026\u003e","group":"g \"1\"\u2028",)"
      R"("is_active":false,"server_id":3,"next_cron":null,"stream_triggers":null,"state":null,)"
      R"("is_direct_profile":true})";
  EXPECT_EQ(
      *table_->DisplayListText(base::SharedText::kNoAge),
      R"([{"id":1,"profile_id":1,"name":"cam","group":"","is_active":false,"server_id":0,)"
      R"("next_cron":null,"stream_triggers":{"custom_triggers_id":[101],)"
      R"("static_triggers_id":[1]},"state":null},)" +
          direct_text +
          R"(,{"id":3,"profile_id":1,"name":"far","group":"","is_active":false,"server_id":3,)"
          R"("next_cron":null,"stream_triggers":null,"state":{"pid":33,"gpu":0,"cpu":1.5,)"
          R"("rss":10,"vms":20,"uptime":"0:00:05"}},)"
          R"({"id":4,"profile_id":1,"name":"gone","group":"","is_active":false,"server_id":5,)"
          R"("next_cron":null,"stream_triggers":null,"state":{"pid":0,"gpu":0,"cpu":0,)"
          R"("rss":0,"vms":0,"uptime":"-"}}])");
  auto state = table_->GetStateById(2);
  ASSERT_TRUE(state);
  EXPECT_EQ(base::ToJson(*state), direct_text);
}

// What a loop may answer without making the list: the text made last, only
// while nothing it shows has changed and it is young enough; it is never
// made there.
TEST_F(StorageTest, TheCurrentDisplayTextIsTheLastOneMadeUntilAChangeOrItsAge) {
  using base::SharedText;
  EXPECT_FALSE(table_->CurrentDisplayListText(SharedText::kNoAge)) << "none made yet";
  ASSERT_FALSE(table_->AddProcess(Desc("cam")).err);
  EXPECT_FALSE(table_->CurrentDisplayListText(SharedText::kNoAge)) << "not made by asking";
  auto made = table_->DisplayListText(SharedText::kNoAge);
  EXPECT_EQ(table_->CurrentDisplayListText(SharedText::kNoAge), made);

  ASSERT_FALSE(table_->AddProcess(Desc("cam2")).err);
  EXPECT_FALSE(table_->CurrentDisplayListText(SharedText::kNoAge)) << "after a change";
  auto again = table_->DisplayListText(SharedText::kNoAge);
  EXPECT_NE(again, made);
  EXPECT_NE(again->find("cam2"), std::string::npos);
  EXPECT_EQ(table_->CurrentDisplayListText(SharedText::kNoAge), again);

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(table_->CurrentDisplayListText(std::chrono::milliseconds(2))) << "too old";
  EXPECT_EQ(table_->CurrentDisplayListText(std::chrono::hours(1)), again);
}

// A list under way on a pool thread may wait for a stream's loop (a fresh
// reading of its child); a serving loop that records a child server's report
// meanwhile must not wait for that list, nor for the stream loop behind it.
TEST_F(StorageTest, ARemoteUpdateOnAServingLoopDoesNotWaitForAListUnderWay) {
  auto run = ShDesc("exec sleep 30", 0, "run");
  ASSERT_FALSE(table_->AddProcess(run).err);
  auto far = Desc("far");
  ASSERT_FALSE(table_->AddProcess(far).err);
  auto proc = table_->GetFFproc(run->Id);
  ASSERT_TRUE(Eventually([&] { return proc->GetPID().has_value(); }, 20s));

  // The stream's loop is held, as a loop busy with many streams would be.
  auto& rt = engine_->runtime;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(rt.LoopForStream(run->Id), [released] { released.wait(); });
  std::atomic<bool> listed{false};
  std::thread lister = testutil::BlockedThread(
      [&] { (void)table_->DisplayListText(base::SharedText::kNoAge); }, listed);
  EXPECT_FALSE(listed) << "the list did not wait for the stream's loop";

  DisplayProcess reported;
  reported.ServerId = 3;
  reported.State = ffprocess::ProcessState{33, 0, 1.5, 10, 20, "0:00:05"};
  std::atomic<bool> updated{false};
  boost::asio::post(rt.ServeLoop(0), [&] {
    table_->SetRemoteDisplayProcess(far->Id, reported);
    updated = true;
  });
  EXPECT_TRUE(Eventually([&] { return updated.load(); }, 15s));
  EXPECT_FALSE(listed);
  release.set_value();
  lister.join();
  EXPECT_TRUE(listed);
  EXPECT_EQ(table_->GetStateById(far->Id)->State->PID, 33);
}

TEST_F(StorageTest, DeleteByProfileKeepsTheOthersInOrder) {
  ASSERT_FALSE(table_->AddProcess(Desc("p1", 0, 1)).err);
  ASSERT_FALSE(table_->AddProcess(Desc("p2", 0, 2)).err);
  ASSERT_FALSE(table_->AddProcess(Desc("p3", 0, 2)).err);
  ASSERT_FALSE(table_->AddProcess(Desc("p4", 0, 2)).err);
  ASSERT_FALSE(table_->AddProcess(Desc("p5", 0, 1)).err);
  table_->DeleteProcessByProfile(2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"p1", "p5"}));
  table_->GlobalChangeProfile(1, 9);
  EXPECT_EQ(table_->GetProcess(1)->Profile, 9);
  table_->UnsetProfile(9);
  EXPECT_EQ(table_->GetProcess(5)->Profile, 0);
  table_->DeleteProcess(42);  // unknown: nothing happens
  EXPECT_EQ(Names().size(), 2u);
}

// The step is long beside the time a start takes on a loaded machine under
// the sanitizers (an undelayed start was seen at 677 ms), so that "not
// delayed" and "delayed by two steps" stay apart.
TEST_F(StorageTest, StaggeredStartDelaysAtLoad) {
  constexpr auto kStep = 2s;
  table_->SetStartDelayStep(kStep);
  auto s1 = ShDesc("sleep 30", -1, "S1");
  auto s2 = ShDesc("sleep 30", -1, "S2");
  s2->IsActive = false;
  auto s3 = ShDesc("sleep 30", -1, "S3");
  auto t0 = testutil::Clock::now();
  for (auto& d : {s1, s2, s3}) ASSERT_FALSE(table_->AddProcess(d).err);
  table_->UnsetStartDelay();
  auto later = ShDesc("sleep 30", -1, "later");
  ASSERT_FALSE(table_->AddProcess(later).err);
  auto started_at = [&](int64_t id) {
    testutil::Clock::time_point at{};
    Eventually(
        [&] {
          auto st = table_->GetStateById(id);
          if (st && st->State) at = testutil::Clock::now();
          return st && st->State;
        },
        20s);
    return at;
  };
  auto t_later = started_at(later->Id);
  auto t1 = started_at(s1->Id);
  auto t3 = started_at(s3->Id);
  EXPECT_LT(t1 - t0, kStep);
  EXPECT_LT(t_later - t0, kStep);
  EXPECT_GE(t3 - t0, 2 * kStep);
  EXPECT_FALSE(table_->GetStateById(s2->Id)->State);
}

TEST_F(StorageTest, UpdateKeepsOrRenewsTheIdAndAFailedUpdateKeepsTheOld) {
  ASSERT_FALSE(table_->AddProcess(Desc("a")).err);
  ASSERT_FALSE(table_->AddProcess(Desc("b")).err);
  auto same = Desc("a2", 1);
  EXPECT_EQ(table_->UpdateProcess(same, 1).value, 1);
  auto fresh = Desc("a3", 0);
  EXPECT_EQ(table_->UpdateProcess(fresh, 1).value, 3);
  EXPECT_EQ(Names(), (std::vector<std::string>{"b", "a3"}));
  // Renaming onto another stream's name fails and changes nothing.
  auto clash = Desc("b", 3);
  auto [id, err] = table_->UpdateProcess(clash, 3);
  EXPECT_EQ(err.Text(), "add process error: process with name 'b' already exists");
  EXPECT_EQ(Names(), (std::vector<std::string>{"b", "a3"}));
}

TEST_F(StorageTest, FailedAddsAndUpdatesKeepNoPortAndTheOldPorts) {
  auto pool = std::make_shared<autoinput::AutoInput>();
  pool->StartedPort = 5000;
  pool->EndedPort = 5001;
  pool->InterfaceIP = "127.0.0.1";
  ports_->Install(pool);
  auto with_port = [](const std::string& name, int64_t id = 0) {
    auto d = Desc(name, id);
    d->VV.AddValue("o", "udp://${host}:${port}");
    return d;
  };
  auto a = with_port("a");
  ASSERT_FALSE(table_->AddProcess(a).err);
  EXPECT_EQ(a->VV.Values[0].Value, "udp://127.0.0.1:5000");
  EXPECT_TRUE(table_->AddProcess(with_port("a")).err);  // taken name: no port reserved
  auto b = with_port("b");
  ASSERT_FALSE(table_->AddProcess(b).err);
  EXPECT_EQ(b->VV.Values[0].Value, "udp://127.0.0.1:5001");
  auto [id, err] = table_->AddProcess(with_port("c"));
  EXPECT_EQ(err.Text().rfind("prepare process description error: ", 0), 0u) << err.Text();
  // Updating b onto a's name fails; b keeps 5001, which stays reserved.
  EXPECT_TRUE(table_->UpdateProcess(with_port("a", b->Id), b->Id).err);
  EXPECT_EQ(ports_->UsedPorts(), (std::vector<int>{5000, 5001}));
  // Updating b as itself may take its own port again.
  auto b2 = with_port("b", b->Id);
  ASSERT_FALSE(table_->UpdateProcess(b2, b->Id).err);
  EXPECT_EQ(b2->VV.Values[0].Value, "udp://127.0.0.1:5001");
  table_->DeleteProcess(a->Id);
  EXPECT_EQ(ports_->UsedPorts(), (std::vector<int>{5001}));
}

TEST_F(StorageTest, DeleteWhileRunningEndsTheChildAndTheStream) {
  auto ch = std::make_shared<fflog::LogRecordChannel>(100000);
  MakeEngine(testutil::FastTimings(), ch);
  auto d = ShDesc("exec sleep 30", 0, "run");
  ASSERT_FALSE(table_->AddProcess(d).err);
  auto proc = table_->GetFFproc(d->Id);
  std::weak_ptr<ffprocess::FFproc> weak = proc;
  ASSERT_TRUE(Eventually([&] { return proc->GetPID().has_value(); }, 20s));
  int pid = *proc->GetPID();
  proc.reset();
  table_->DeleteProcess(d->Id);
  EXPECT_FALSE(table_->GetProcess(d->Id));
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 20s));
  // Nothing of the stream keeps running: its record is released.
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }, 20s));
  std::vector<std::string> texts;
  while (auto r = ch->TryTake()) {
    if (r->SourceId == d->Id) texts.push_back(r->Message);
  }
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Process started: /bin/sh -c exec sleep 30");
  EXPECT_EQ(texts.back(), "Process stopped");
}

TEST_F(StorageTest, CloseAllStopsEveryChildAndKeepsTheList) {
  auto ch = std::make_shared<fflog::LogRecordChannel>(100000);
  MakeEngine(testutil::FastTimings(), ch);
  auto clock = DriveClock();
  // One child ends at SIGTERM, one ignores it and needs SIGKILL, one
  // stream is inactive, and one waits for a restart.
  auto polite = ShDesc("echo ready; exec sleep 30", 0, "polite");
  auto stubborn = ShDesc("trap '' TERM; echo ready; while :; do sleep 0.1; done", 0, "stubborn");
  auto idle = Desc("idle");
  auto crashed = ShDesc("exit 3", 30, "crashed");
  for (const auto& d : {polite, stubborn, idle, crashed}) ASSERT_FALSE(table_->AddProcess(d).err);
  std::map<int64_t, std::vector<std::string>> texts;
  auto drain = [&] {
    while (auto r = ch->TryTake()) texts[r->SourceId].push_back(r->Message);
  };
  auto ready = [&](int64_t id) {
    drain();
    return std::count(texts[id].begin(), texts[id].end(), "ready") == 1;
  };
  // The stop must come after the shell set its trap.
  ASSERT_TRUE(Eventually([&] { return ready(polite->Id) && ready(stubborn->Id); }, 20s));
  ASSERT_TRUE(Eventually(
      [&] {
        auto p = table_->GetFFproc(crashed->Id);
        return p->RunPhase() == ffprocess::Phase::WaitingRestart;
      },
      20s));
  std::vector<int> pids;
  for (const auto& d : {polite, stubborn}) pids.push_back(*table_->GetFFproc(d->Id)->GetPID());

  // CloseAll blocks its caller while the stubborn child's stop wait runs on
  // the clock: the test moves the clock on to each timer armed meanwhile.
  std::atomic<int> closed{-1};
  std::thread closer([&] { closed = table_->CloseAll(30s) ? 1 : 0; });
  bool returned = Eventually(
      [&] {
        if (auto next = clock->NextIn()) clock->Advance(*next);
        return closed.load() != -1;
      },
      30s);
  // Past its bound CloseAll gives up, so the thread can be joined either way.
  if (!returned) clock->Advance(1h);
  closer.join();
  ASSERT_TRUE(returned);
  ASSERT_EQ(closed.load(), 1);
  for (int pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
  // Each run ended with its end message, after its last line.
  drain();
  for (const auto& d : {polite, stubborn}) {
    ASSERT_FALSE(texts[d->Id].empty()) << d->Name;
    EXPECT_EQ(texts[d->Id].back(), "Process stopped") << d->Name;
  }
  // The list stays as it was, activity included, for a save made meanwhile;
  // the restart that was due never comes.
  EXPECT_EQ(Names(), (std::vector<std::string>{"polite", "stubborn", "idle", "crashed"}));
  EXPECT_TRUE(table_->GetProcess(polite->Id)->IsActive);
  EXPECT_FALSE(table_->GetProcess(idle->Id)->IsActive);
  // A stream added now is closed before it can start.
  auto late = ShDesc("echo late; exec sleep 30", 0, "late");
  ASSERT_FALSE(table_->AddProcess(late).err);
  // Past every delay and wait nothing is armed and nothing started.
  AdvanceAndSettle(*clock, 1h);
  EXPECT_EQ(clock->ArmedCount(), 0u);
  EXPECT_FALSE(table_->GetFFproc(late->Id)->GetPID());
  EXPECT_FALSE(table_->GetFFproc(crashed->Id)->GetPID());
  drain();
  EXPECT_TRUE(texts[late->Id].empty());
}

// A stream deleted just before the end is still stopping (its child
// ignores SIGTERM and needs the SIGKILL after the stop wait): both ends of
// the table wait for it, so its child never outlives them.
TEST_F(StorageTest, TheEndWaitsForAStreamDeletedJustBefore) {
  struct Case {
    const char* name;
    std::function<bool(ProcessTable&)> end;
  } cases[] = {
      {"CloseAll", [](ProcessTable& t) { return t.CloseAll(30s); }},
      {"DeleteAll", [](ProcessTable& t) { return t.DeleteAll(true, 30s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = std::make_shared<fflog::LogRecordChannel>(100000);
    MakeEngine(testutil::FastTimings(), ch);
    auto leaving = ShDesc("trap '' TERM; echo ready; while :; do sleep 0.1; done", 0, "leaving");
    ASSERT_FALSE(table_->AddProcess(leaving).err);
    std::vector<std::string> texts;
    auto drain = [&] {
      while (auto r = ch->TryTake()) texts.push_back(r->Message);
    };
    // The stop must come after the shell set its trap.
    ASSERT_TRUE(Eventually(
        [&] {
          drain();
          return std::count(texts.begin(), texts.end(), "ready") == 1;
        },
        20s));
    int pid = *table_->GetFFproc(leaving->Id)->GetPID();
    table_->DeleteProcess(leaving->Id);
    EXPECT_TRUE(Names().empty());

    EXPECT_TRUE(c.end(*table_));
    EXPECT_TRUE(Gone(pid)) << "the deleted stream's child outlived the end";
    drain();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Process stopped");
  }
}

// A child server that takes every start and fails the stops while told to.
class FakeServers : public ffprocess::RemoteServers {
 public:
  void StartProcess(int64_t, const std::string&, const std::string&, int64_t, Done done) override {
    starts++;
    done({});
  }
  void StopProcess(int64_t, const std::string&, Done done) override {
    stops++;
    done(fail_stops ? base::Error::New("unreachable") : base::Error{});
  }
  base::Result<std::string> GetServerApplication(int64_t) override { return {"", {}}; }
  base::Result<std::string> GetServerAlternativeApplications(int64_t, int64_t) override {
    return {"", {}};
  }
  std::atomic<int> starts{0}, stops{0};
  std::atomic<bool> fail_stops{false};
};

// The check of a child lists every active stream placed there, building the
// commands of those that hold none; one that cannot be built holds the check
// back. Starting again restarts only a stream whose stop never reached the
// child.
TEST_F(StorageTest, ServerCheckListsEveryActiveStreamAndRestartsAStaleRun) {
  auto servers = std::make_shared<FakeServers>();
  engine_->remote.Set(servers);
  int64_t prof = Profile("ffmpeg", "ffmpeg -i a.ts b.ts");
  struct Placed {
    const char* name;
    int64_t server, profile;
    bool active;
  };
  std::vector<std::shared_ptr<ProcDesc>> ds;
  for (auto [name, server, profile, active] :
       {Placed{"r1", 2, prof, true}, Placed{"r2", 2, prof, true}, Placed{"off", 2, prof, false},
        Placed{"broken", 3, 999, true}}) {
    auto d = Desc(name, 0, profile);
    d->ServerId = server;
    d->IsActive = active;
    ASSERT_FALSE(table_->AddProcess(d).err);
    ds.push_back(d);
  }
  auto r1 = table_->GetFFproc(ds[0]->Id), r2 = table_->GetFFproc(ds[1]->Id);

  // Whether or not the starts have run yet, the texts are the same.
  auto check = table_->SetAliveServer(2);
  EXPECT_EQ(check.commands, (std::vector<std::string>{" -i a.ts b.ts", " -i a.ts b.ts"}));
  EXPECT_FALSE(check.incomplete);
  EXPECT_EQ(check.active.size(), 2u);
  ASSERT_EQ(check.inactive.size(), 1u);
  EXPECT_EQ(check.inactive[0]->ProcessName(), "off");
  auto broken = table_->SetAliveServer(3);
  EXPECT_TRUE(broken.incomplete);
  EXPECT_TRUE(broken.commands.empty());
  auto none = table_->SetAliveServer(5);
  EXPECT_TRUE(none.commands.empty() && none.active.empty() && none.inactive.empty());
  EXPECT_FALSE(none.incomplete);

  // A stop that fails leaves r1 possibly running on the child, through a
  // later start; a stop that succeeds, or the child's check, ends that.
  ASSERT_TRUE(Eventually([&] { return r1->CmdString() != "" && r2->CmdString() != ""; }, 20s));
  servers->fail_stops = true;
  table_->StopProcess(r1->ProcessID());
  table_->StopProcess(r2->ProcessID());
  ASSERT_TRUE(Eventually([&] { return r1->MayRunOnServer() && r2->MayRunOnServer(); }, 20s));
  r2->ForgetRunOnServer();
  ASSERT_TRUE(Eventually([&] { return !r2->MayRunOnServer(); }, 20s));
  servers->fail_stops = false;
  table_->StartProcess(r1->ProcessID());
  table_->StartProcess(r2->ProcessID());
  ASSERT_TRUE(Eventually([&] { return r1->CmdString() != "" && r2->CmdString() != ""; }, 20s));
  EXPECT_TRUE(r1->MayRunOnServer());
  const int stops = servers->stops, starts = servers->starts;

  // r1 is restarted (one stop, then its start); r2's start is sent again.
  table_->StartAgainOnServer(table_->GatherServerCheck(2));
  ASSERT_TRUE(Eventually(
      [&] { return servers->stops == stops + 1 && servers->starts == starts + 2; }, 20s));
  ASSERT_TRUE(Eventually([&] { return !r1->MayRunOnServer() && r1->CmdString() != ""; }, 20s));
  EXPECT_TRUE(r1->IsActive() && r2->IsActive());
  // A stream stopped after the check was gathered is not started by it.
  auto later = table_->GatherServerCheck(2);
  table_->StopProcess(r2->ProcessID());
  ASSERT_TRUE(Eventually([&] { return r2->CmdString().empty(); }, 20s));
  table_->StartAgainOnServer(later);
  EXPECT_FALSE(r2->IsActive());
  for (auto& d : ds) table_->StopProcess(d->Id);
  for (auto& d : ds)
    ASSERT_TRUE(Eventually([&] { return table_->GetFFproc(d->Id)->CmdString().empty(); }, 20s));
  engine_->remote.Set(nullptr);
}

// Many streams driven from several threads at once; everything must settle
// with no child left and within a bound.
TEST_F(StorageTest, StressStartStopRestartListFromSeveralThreads) {
  constexpr int kStreams = 24;
  std::vector<int64_t> ids;
  for (int i = 0; i < kStreams; i++) {
    auto d = ShDesc("while :; do echo tick; sleep 0.05; done", 0, "st" + std::to_string(i));
    ASSERT_FALSE(table_->AddProcess(d).err);
    ids.push_back(d->Id);
  }
  auto t0 = testutil::Clock::now();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      unsigned seed = static_cast<unsigned>(t) * 7919u;
      for (int n = 0; n < 150 && !stop; n++) {
        seed = seed * 1103515245u + 12345u;
        int64_t id = ids[(seed >> 8) % ids.size()];
        switch ((seed >> 4) % 4) {
          case 0:
            table_->StartProcess(id);
            break;
          case 1:
            table_->StopProcess(id);
            break;
          case 2:
            table_->RestartProcess(id);
            break;
          default:
            table_->GetProcessDisplayProcessList();
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto id : ids) table_->StopProcess(id);
  EXPECT_TRUE(Eventually(
      [&] {
        auto list = table_->GetProcessDisplayProcessList();
        for (const auto& p : *list) {
          if (p.State) return false;
        }
        return true;
      },
      90s));
  for (auto id : ids) EXPECT_FALSE(table_->GetFFproc(id)->IsActive());
  EXPECT_LT(testutil::Clock::now() - t0, 90s);
}

}  // namespace
}  // namespace ffrule::storage
