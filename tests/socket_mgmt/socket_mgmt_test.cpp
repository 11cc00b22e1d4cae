#include "socket_mgmt/socket_mgmt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace socket_mgmt {
namespace {

// Counts the log records of each message while it is installed.
class Warnings : public base::log::Handler {
 public:
  Warnings() = default;
  // Accepts each level, so no record is filtered out before it can be counted.
  bool Enabled(int) const override { return true; }
  void Handle(const base::log::Record& r) override {
    std::lock_guard lock(mu_);
    messages_.push_back(r.message);
  }
  // Compares the whole text, so a change in the wording of a warning makes the count 0.
  int Count(const std::string& message) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(messages_.begin(), messages_.end(), message));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// Ties the global log handler to a scope, so it is removed even when a failed ASSERT returns
// early. Tests declare it before the queue, which means it is destroyed after the queue.
struct InstalledWarnings {
  std::shared_ptr<Warnings> w = std::make_shared<Warnings>();
  InstalledWarnings() { base::log::SetHandler(w); }
  ~InstalledWarnings() { base::log::SetHandler(nullptr); }
};

constexpr const char* kDropped = "socket queue full, dropping oldest message to make room";

// The fields hold JSON that is already encoded and is inserted without quotes. An unset field is
// written as null, which stays distinct from an empty list.
TEST(SocketData, AlwaysCarriesFourKeys) {
  SocketData d;
  d.DP = R"([{"id":1}])";
  EXPECT_EQ(base::ToJson(d),
            R"({"dp":[{"id":1}],"socket_state":null,"log":null,"servers_status":null})");
  SocketData s;
  s.ServersStatus = "[]";
  EXPECT_EQ(base::ToJson(s), R"({"dp":null,"socket_state":null,"log":null,"servers_status":[]})");
  EXPECT_EQ(base::ToJson(SocketData{}),
            R"({"dp":null,"socket_state":null,"log":null,"servers_status":null})");
}

// A subscriber whose loop the test runs by hand: what it is handed waits,
// posted, until Run, and is counted in and out through its Backlog as a
// client's is.
class HeldLoop : public Subscriber {
 public:
  explicit HeldLoop(size_t capacity) : backlog_(capacity) {}
  // The message is posted even when the backlog is over capacity. The backlog only counts; the
  // skipping happens later, in Run.
  void Deliver(const Message& m) override {
    backlog_.Add();
    posted_.push_back(m);
  }
  size_t Waiting() const override { return backlog_.Size(); }
  // Runs what was posted, in order; what the loop took.
  std::vector<std::string> Run() {
    std::vector<std::string> took;
    for (const Message& m : posted_) {
      // With capacity 3 and four messages posted, DropOldest is true for "0", which is skipped
      // without a Release, and false for the next three, which are taken and released one by one.
      if (backlog_.DropOldest()) continue;
      took.push_back(*m);
      backlog_.Release();
    }
    posted_.clear();
    return took;
  }

 private:
  Backlog backlog_;
  std::vector<Message> posted_;
};

// Keeps everything it is handed at once.
class Taker : public Subscriber {
 public:
  void Deliver(const Message& m) override { got.push_back(*m); }
  size_t Waiting() const override { return 0; }
  std::vector<std::string> got;
};

// Subscribers receive a pointer to one constant string, so a push to many of them shares a single
// text.
Message Text(const std::string& s) { return std::make_shared<const std::string>(s); }

// The second queue is there to show that the message goes to the queue passed in and nowhere else.
TEST(SocketData, SendToSocketQueuesTheEncodedMessageOnTheGivenQueue) {
  PushQueue q, other;
  auto mine = std::make_shared<Taker>();
  auto theirs = std::make_shared<Taker>();
  ASSERT_TRUE(q.Subscribers()->Join(mine));
  ASSERT_TRUE(other.Subscribers()->Join(theirs));
  SocketData d;
  d.Log = "[]";
  ASSERT_FALSE(d.SendToSocket(q));
  EXPECT_EQ(other.Size(), 0u);
  EXPECT_TRUE(theirs->got.empty());
  EXPECT_EQ(mine->got, std::vector<std::string>{
                           R"({"dp":null,"socket_state":null,"log":[],"servers_status":null})"});
}

TEST(PushQueue, FullQueueDropsTheOldestWithOneWarning) {
  InstalledWarnings logs;
  PushQueue q(3);
  // The backlog gets the queue's own capacity, so both agree on when the fourth message is one too
  // many.
  auto held = std::make_shared<HeldLoop>(q.Capacity());
  auto taker = std::make_shared<Taker>();
  ASSERT_TRUE(q.Subscribers()->Join(held));
  ASSERT_TRUE(q.Subscribers()->Join(taker));
  for (int i = 0; i < 3; ++i) q.Push(Text(std::to_string(i)));
  EXPECT_EQ(logs.w->Count(kDropped), 0);
  EXPECT_EQ(q.Size(), 3u);
  q.Push(Text("3"));
  EXPECT_EQ(logs.w->Count(kDropped), 1);
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(held->Run(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(q.Size(), 0u);
  // Run has emptied the backlog, so this push finds room and the warning count stays at 1.
  q.Push(Text("4"));
  EXPECT_EQ(held->Run(), std::vector<std::string>{"4"});
  EXPECT_EQ(logs.w->Count(kDropped), 1);
  // A subscriber that keeps up loses nothing to another's full backlog.
  EXPECT_EQ(taker->got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(PushQueue, ALoopFarBehindKeepsTheNewestWithAWarningPerDrop) {
  InstalledWarnings logs;
  PushQueue q(3);
  auto held = std::make_shared<HeldLoop>(q.Capacity());
  ASSERT_TRUE(q.Subscribers()->Join(held));
  for (int i = 0; i < 10; ++i) q.Push(Text(std::to_string(i)));
  // Ten pushes against room for 3 make 10 - 3 = 7 drops. They are warned about as the pushes
  // happen, although the loop has not run yet.
  EXPECT_EQ(logs.w->Count(kDropped), 7);
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(held->Run(), (std::vector<std::string>{"7", "8", "9"}));
}

TEST(SubscriberSet, JoinLeaveAndClose) {
  PushQueue q;
  auto a = std::make_shared<Taker>();
  auto b = std::make_shared<Taker>();
  // The reference points to the set used by q, so changes made through it affect the pushes below.
  SubscriberSet& set = *q.Subscribers();
  ASSERT_TRUE(set.Join(a));
  ASSERT_TRUE(set.Join(b));
  auto before = set.Snapshot();
  q.Push(Text("both"));
  EXPECT_TRUE(set.Leave(a.get()));
  EXPECT_FALSE(set.Leave(a.get()));  // a second leave finds nothing
  EXPECT_EQ(set.Size(), 1u);
  EXPECT_EQ(before->size(), 2u);  // a snapshot taken before is unchanged
  q.Push(Text("b only"));
  EXPECT_EQ(a->got, std::vector<std::string>{"both"});
  EXPECT_EQ(b->got, (std::vector<std::string>{"both", "b only"}));
  // Once closed, no one joins and pushes are lost.
  set.Close();
  EXPECT_EQ(set.Size(), 0u);
  // This subscriber left earlier, so the refusal comes from the set being closed and not from a
  // duplicate join.
  EXPECT_FALSE(set.Join(a));
  // Closing also emptied the set, so there is nothing left to remove even for a subscriber that
  // never left.
  EXPECT_FALSE(set.Leave(b.get()));
  q.Push(Text("lost"));
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(b->got.size(), 2u);
  EXPECT_EQ(a->got.size(), 1u);
}

}  // namespace
}  // namespace socket_mgmt
