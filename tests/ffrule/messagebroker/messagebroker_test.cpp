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

// Takers come after every handler, in the order of subscription; the last
// taker of a temporary gets the message itself, the others copies, and a
// message the publisher keeps is only ever copied.
TEST(BrokerTest, TakersComeLastAndTheLastTakesTheMessage) {
  auto b = Broker<std::string>::New();
  std::vector<std::string> order;
  std::vector<const char*> buffers;
  auto taker = [&](const char* name) {
    return [&, name](std::string&& m) {
      order.push_back(name);
      buffers.push_back(m.data());
      std::string kept = std::move(m);
      buffers.back() = kept.data();
    };
  };
  auto t1 = b->SubscribeTaker(taker("t1"));
  auto h = b->Subscribe([&](const std::string& m) { order.push_back("h:" + m.substr(0, 4)); });
  auto t2 = b->SubscribeTaker(taker("t2"));

  std::string line(100, 'x');  // beyond any small-string buffer
  const char* original = line.data();
  b->Publish(std::move(line));
  EXPECT_EQ(order, (std::vector<std::string>{"h:xxxx", "t1", "t2"}));
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_NE(buffers[0], original);  // t1 kept a copy
  EXPECT_EQ(buffers[1], original);  // t2 took the line itself

  order.clear();
  buffers.clear();
  const std::string kept(100, 'y');
  b->Publish(kept);
  EXPECT_EQ(order, (std::vector<std::string>{"h:yyyy", "t1", "t2"}));
  EXPECT_NE(buffers[1], kept.data());
  EXPECT_EQ(kept, std::string(100, 'y'));

  t1();
  order.clear();
  b->Publish(std::string("z"));
  EXPECT_EQ(order, (std::vector<std::string>{"h:z", "t2"}));
  EXPECT_FALSE(b->SubscribeTaker(nullptr) == nullptr);  // a no-op remover
}

}  // namespace
}  // namespace ffrule::messagebroker
