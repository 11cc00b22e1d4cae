#include "ffrule/messagebroker/messagebroker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ffrule::messagebroker {
namespace {

TEST(BrokerTest, SubscribePublishUnsubscribe) {
  auto b = Broker<std::string>::New();
  b->Publish("nobody listens");
  std::vector<std::string> got;
  auto un1 = b->Subscribe([&](const std::string& m) { got.push_back("1:" + m); });
  auto un2 = b->Subscribe([&](const std::string& m) { got.push_back("2:" + m); });
  b->Publish("a");
  EXPECT_EQ(got, (std::vector<std::string>{"1:a", "2:a"}));
  un1();
  un1();  // a second call has no effect
  auto un3 = b->Subscribe([&](const std::string& m) { got.push_back("3:" + m); });
  got.clear();
  b->Publish("b");
  EXPECT_EQ(got, (std::vector<std::string>{"2:b", "3:b"}));  // ids 1 and 2 remain
  auto none = b->Subscribe(nullptr);
  none();
  b->Publish("c");
  EXPECT_EQ(got.size(), 4u);
}

TEST(BrokerTest, HandlerSubscribedDuringPublishIsNotCalledByIt) {
  auto b = Broker<int>::New();
  int inner_calls = 0;
  std::function<void()> un;
  b->Subscribe([&](const int&) {
    if (!un) un = b->Subscribe([&](const int&) { inner_calls++; });
  });
  b->Publish(1);
  EXPECT_EQ(inner_calls, 0);
  b->Publish(2);
  EXPECT_EQ(inner_calls, 1);
}

}  // namespace
}  // namespace ffrule::messagebroker
