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
  bool Enabled(int) const override { return true; }
  void Handle(const base::log::Record& r) override {
    std::lock_guard lock(mu_);
    messages_.push_back(r.message);
  }
  int Count(const std::string& message) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(messages_.begin(), messages_.end(), message));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

struct InstalledWarnings {
  std::shared_ptr<Warnings> w = std::make_shared<Warnings>();
  InstalledWarnings() { base::log::SetHandler(w); }
  ~InstalledWarnings() { base::log::SetHandler(nullptr); }
};

constexpr const char* kDropped = "socket queue full, dropping oldest message to make room";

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

TEST(SocketData, SendToSocketQueuesTheEncodedMessageOnTheGivenQueue) {
  PushQueue q, other;
  SocketData d;
  d.Log = "[]";
  ASSERT_FALSE(d.SendToSocket(q));
  EXPECT_EQ(other.Size(), 0u);
  Message m = q.TryPop();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, R"({"dp":null,"socket_state":null,"log":[],"servers_status":null})");
}

TEST(PushQueue, FullQueueDropsTheOldestWithOneWarning) {
  InstalledWarnings logs;
  PushQueue q(3);
  int wakes = 0;
  q.SetWaker([&] { ++wakes; });
  for (int i = 0; i < 3; ++i) q.Push(std::make_shared<const std::string>(std::to_string(i)));
  EXPECT_EQ(wakes, 1);  // only the push into the empty queue wakes the sender
  EXPECT_EQ(logs.w->Count(kDropped), 0);
  q.Push(std::make_shared<const std::string>("3"));
  EXPECT_EQ(logs.w->Count(kDropped), 1);
  EXPECT_EQ(q.Size(), 3u);
  std::vector<std::string> got;
  while (auto m = q.TryPop()) got.push_back(*m);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
  q.Push(std::make_shared<const std::string>("4"));
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace socket_mgmt
