/*
 * Feeds hand-written child messages to ProcessSoketData and checks what reaches the stream table,
 * the server registry and the log channel. The fixture registers two children and starts one
 * stream on each, and both children answer with the same remote id. An id in a message therefore
 * means nothing without its sender, and the pair of sender and remote id leads to the local
 * stream. Tests send through Merge and read the outcome back through State, the channel or the
 * list of displayed servers.
 */
#include "socket_mgmt/merge.h"

#include <gtest/gtest.h>

#include <future>

#include "ffrule/testutil/engine_env.h"
#include "testutil/scripted_child.h"

namespace socket_mgmt {
namespace {

using namespace std::chrono_literals;
using testutil::ScriptedChild;

// Two children, 1 and 2, that each gave the id 5 to a stream of this
// instance: local stream 100 on child 1, local stream 200 on child 2.
class MergeTest : public testutil::EngineTest {
 protected:
  // The children are added in the order a_, b_, and the rest of the fixture depends on the
  // registry numbering them 1 and 2 in that order.
  void SetUp() override {
    EngineTest::SetUp();
    registry_ = morvo_claster::Registry::Make(
        {[]() -> boost::asio::io_context& { return testutil::TestRuntime().ServeLoop(0); }, {}});
    for (auto* child : {&a_, &b_}) {
      child->SetScript([](const ScriptedChild::Request&) {
        return ScriptedChild::Reply{200, R"({"remote_id":5})"};
      });
      auto s = std::make_shared<morvo_claster::Server>();
      s->Name = "c";
      s->IP = "127.0.0.1";
      s->Port = child->Port();
      s->APIKey = "k";
      ASSERT_FALSE(registry_->AddServer(s));
    }
    // StartProcess reports through a callback, so each round waits on the promise before going on.
    // The child's reply is what pairs local 100 or 200 with remote 5, and a message merged before
    // that would find no pair.
    for (auto [server, local] : {std::pair{1, 100}, {2, 200}}) {
      std::promise<base::Error> done;
      registry_->StartProcess(server, " x", "", local, [&](base::Error e) { done.set_value(e); });
      ASSERT_FALSE(done.get_future().get());
      auto d = std::make_shared<ffrule::ffprocess::ProcDesc>();
      d->Id = local;
      d->Name = "s" + std::to_string(local);
      // The table entry has to name the same server as the pairing, since later calls that change
      // a whole server's streams select them by it.
      d->ServerId = server;
      ASSERT_FALSE(table_->AddProcess(d).err);
    }
  }

  // The channel pointer is read on each call, so a test may replace channel_ before merging. The
  // flag is an output of ProcessSoketData and is handed on only to callers that ask for it.
  base::Error Merge(int64_t server, const std::string& msg, bool* full = nullptr) {
    bool f = false;
    auto err = ProcessSoketData({*registry_, *table_, channel_.get()}, server, msg, f);
    if (full) *full = f;
    return err;
  }
  // Gives the whole state as JSON text so that one comparison covers every field. A stream that is
  // missing and one that has no state both read as "null".
  std::string State(int64_t local) {
    auto d = table_->GetStateById(local);
    if (!d || !d->State) return "null";
    return base::ToJson(*d->State);
  }

  ScriptedChild a_, b_;
  std::shared_ptr<morvo_claster::Registry> registry_;
  std::shared_ptr<ffrule::fflog::LogRecordChannel> channel_ =
      std::make_shared<ffrule::fflog::LogRecordChannel>();
};

// Doubled braces are literal braces to fmt. The placeholders come in the order id, server_id, pid,
// which differs from the parameter order, so the arguments are rearranged below. The other fields
// are constant, which lets tests write out the full expected state.
std::string Entry(int id, int pid, int server_id = 0) {
  return fmt::format(
      R"({{"id":{},"profile_id":1,"name":"AUTO_CREATE_STREAM: x","group":"","is_active":true,"server_id":{},)"
      R"("next_cron":null,"stream_triggers":null,"state":{{"pid":{},"gpu":0,"cpu":1.5,"rss":10,"vms":20,"uptime":"0:00:07"}}}})",
      id, server_id, pid);
}

// The paired entry sits between two unpaired ones, so the merge must skip an unknown id and still
// carry on with the list.
TEST_F(MergeTest, OnlyEntriesPairedOnTheSenderAreMerged) {
  // Child 1 reports three streams, of which its 5 is paired.
  ASSERT_FALSE(Merge(1, R"({"dp":[)" + Entry(6, 66) + "," + Entry(5, 55) + "," + Entry(7, 77) +
                            R"(],"socket_state":null,"log":null,"servers_status":null})"));
  EXPECT_EQ(State(100), R"({"pid":55,"gpu":0,"cpu":1.5,"rss":10,"vms":20,"uptime":"0:00:07"})");
  EXPECT_EQ(State(200), "null");
  // The entry was filed under its sender: the sender's state changes find it.
  table_->ForgetServer(1);
  // Forgetting a server leaves a zeroed state with "-" as the uptime. It reaches this stream only
  // if the merge kept server 1 on the entry and did not take over the 0 that the message carries.
  EXPECT_EQ(State(100), R"({"pid":0,"gpu":0,"cpu":0,"rss":0,"vms":0,"uptime":"-"})");
  // Child 2's 5 is the other stream.
  ASSERT_FALSE(Merge(2, R"({"dp":[)" + Entry(5, 99) + R"(]})"));
  EXPECT_EQ(State(200), R"({"pid":99,"gpu":0,"cpu":1.5,"rss":10,"vms":20,"uptime":"0:00:07"})");
  table_->UpServer(1);
  // The state is back to null here, so a wrong merge from the unregistered sender below would be
  // visible.
  EXPECT_EQ(State(100), "null");
  // A sender that is not registered merges nothing.
  ASSERT_FALSE(Merge(9, R"({"dp":[)" + Entry(5, 11) + R"(]})"));
  EXPECT_EQ(State(100), "null");
}

// Remote source 5 becomes local 100, while the line with id 42 comes from the unpaired source 6
// and never reaches the channel. The record ids themselves are kept as the child sent them.
TEST_F(MergeTest, LogLinesTakeTheLocalIdAndTheChildsInstant) {
  ASSERT_FALSE(Merge(
      1,
      R"({"dp":null,"socket_state":null,"servers_status":null,"log":[)"
      R"({"id":41,"source_id":5,"message":"frame=1","event":0,"timestamp":"2026-08-19T18:36:11.5Z"},)"
      R"({"id":42,"source_id":6,"message":"other","event":0,"timestamp":"2026-08-19T18:36:12Z"},)"
      R"({"id":43,"source_id":5,"message":"Process #9 exited","event":2,"timestamp":"2026-08-19T20:36:13+02:00"}]})"));
  auto first = channel_->TryTake();
  auto second = channel_->TryTake();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(channel_->TryTake());
  EXPECT_EQ(first->SourceId, 100);
  EXPECT_EQ(first->Id, 41);
  EXPECT_EQ(first->Message, "frame=1");
  auto [want, werr] = base::Time::ParseRfc3339("2026-08-19T18:36:11.5Z");
  EXPECT_EQ(first->Timestamp, want);
  // Stored in this instance's offset, as local lines are.
  EXPECT_EQ(first->Timestamp.Offset(), base::Time::Local(want.Utc()).Offset());
  // This is the third line sent. Its time, 20:36:13 at +02:00, is the instant 18:36:13Z, and the
  // expected text below is built from that.
  EXPECT_EQ(second->Event, 2);
  EXPECT_EQ(second->SourceId, 100);
  EXPECT_EQ(
      second->Timestamp.DbText(),
      base::Time::Local(base::Time::ParseRfc3339("2026-08-19T18:36:13Z").value.Utc()).DbText());
}

// The capacity is a mark for reporting, not a hard limit: with room for 2, all 3 lines are queued
// and the flag tells the caller that the channel is full.
TEST_F(MergeTest, FullChannelHoldsTheLinkBackAndDropsNothing) {
  channel_ = std::make_shared<ffrule::fflog::LogRecordChannel>(2);
  std::string log;
  for (int i = 0; i < 3; i++) {
    log += std::string(i ? "," : "") + R"({"id":0,"source_id":5,"message":"l)" + std::to_string(i) +
           R"(","event":0,"timestamp":"2026-08-19T18:36:11Z"})";
  }
  bool full = false;
  ASSERT_FALSE(Merge(1, R"({"log":[)" + log + "]}", &full));
  EXPECT_TRUE(full);
  EXPECT_EQ(channel_->Size(), 3u);
}

TEST_F(MergeTest, StateAndBadMessages) {
  const std::string metrics =
      R"({"cpu_usage":3,"memory_used":100,"memory_total":200,"load_1min":0,"load_5min":1,"load_15min":2,)"
      R"("disk_used":5,"disk_total":9,"uptime_seconds":77,"uptime_application":8,"cpu_core_count":4})";
  ASSERT_FALSE(Merge(1, R"({"dp":null,"socket_state":{"status_code":1,"system_metrics":)" +
                            metrics + R"(},"log":null,"servers_status":null})"));
  auto shown = registry_->GetDisplayServers()[0];
  EXPECT_EQ(shown.StatusCode, "Online");
  ASSERT_TRUE(shown.Metrics);
  // The metrics must come back as the same text, so the comparison also covers key order and
  // number format.
  EXPECT_EQ(base::ToJson(*shown.Metrics), metrics);

  struct Case {
    std::string message;
    std::string want_prefix;
  } cases[] = {
      {"not json", "error parsing socket data: error unmarshaling socket data: "},
      {"[1]",
       "error parsing socket data: error unmarshaling socket data: json: cannot unmarshal "
       "array"},
      // A status that does not fit drops the whole message, its list too.
      {R"({"dp":[)" + Entry(5, 1234) + R"(],"socket_state":{"status_code":300}})",
       "error parsing socket data: error unmarshaling socket data: json: cannot unmarshal number "
       "300"},
      {R"({"dp":[{"id":"five"}]})", "error parsing socket data: error unmarshaling socket data: "},
      {R"({"servers_status":[{"id":1,"name":"grandchild","ip":"x","port":1,"api_key":"","status_code":"Online","system_metrics":null}]})",
       ""},
      {R"({"dp":null,"socket_state":null,"log":null,"servers_status":null})", ""},
  };
  // An empty prefix means the message must be accepted. The others are compared by their start
  // only, because the parser's own detail may follow.
  for (const auto& c : cases) {
    auto err = Merge(1, c.message);
    if (c.want_prefix.empty()) {
      EXPECT_FALSE(err) << c.message << ": " << err.Text();
    } else {
      EXPECT_TRUE(err.Text().starts_with(c.want_prefix)) << c.message << ": " << err.Text();
    }
  }
  // The message with status 300 also carried a valid entry with PID 1234. A null state shows that
  // nothing was applied before the status was rejected.
  EXPECT_EQ(State(100), "null");
  // The server listed in a child's servers_status is accepted without error but not added, so the
  // two registered children remain.
  EXPECT_EQ(registry_->GetDisplayServers().size(), 2u);
  // The status set by the first, valid message outlasts all the rejected ones.
  EXPECT_EQ(registry_->GetDisplayServers()[0].StatusCode, "Online");
}

}  // namespace
}  // namespace socket_mgmt
