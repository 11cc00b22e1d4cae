#include "transport/socket/push.h"

#include <gtest/gtest.h>

#include "../test_util.h"

namespace transport::socket {
namespace {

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

TEST(PushQueue, FullQueueDropsTheOldestWithOneWarning) {
  testing::LogGuard logs;
  PushQueue q(3);
  int wakes = 0;
  q.SetWaker([&] { ++wakes; });
  for (int i = 0; i < 3; ++i) q.Push(std::make_shared<const std::string>(std::to_string(i)));
  EXPECT_EQ(wakes, 1);  // only the push into the empty queue wakes the sender
  EXPECT_EQ(logs.cap->Count("socket queue full, dropping oldest message to make room"), 0);
  q.Push(std::make_shared<const std::string>("3"));
  EXPECT_EQ(logs.cap->Count("socket queue full, dropping oldest message to make room"), 1);
  EXPECT_EQ(q.Size(), 3u);
  std::vector<std::string> got;
  while (auto m = q.TryPop()) got.push_back(*m);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
  q.Push(std::make_shared<const std::string>("4"));
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace transport::socket
