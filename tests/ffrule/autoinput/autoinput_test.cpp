#include "ffrule/autoinput/autoinput.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace ffrule::autoinput {
namespace {

std::shared_ptr<AutoInput> Pool(int from, int to, std::string ip = "") {
  auto p = std::make_shared<AutoInput>(AutoInput{from, to, {}, std::move(ip)});
  SetPool(p);
  return p;
}

TEST(PortPool, ConsecutivePortsAndRelease) {
  auto pool = Pool(9000, 9999, "10.0.0.5");
  EXPECT_EQ(SetAutoVar("udp://${host}:${port}").value, "udp://10.0.0.5:9000");
  EXPECT_EQ(SetAutoVar("udp://${host}:${port}?a=${port}").value, "udp://10.0.0.5:9001?a=9001");
  EXPECT_EQ(SetAutoVar("udp://${host}:${port}").value, "udp://10.0.0.5:9002");
  EXPECT_EQ(SetAutoVar("${host}").value, "10.0.0.5");  // no port used
  UnSetAutoVar("udp://10.0.0.5:9000");
  EXPECT_EQ(SetAutoVar("${port}").value, "9003");
  for (int p : {9001, 9002, 9003}) UnSetAutoVar("udp://x:" + std::to_string(p));
  EXPECT_TRUE(pool->UsedPorts.empty());
  EXPECT_EQ(SetAutoVar("${port}").value, "9000");  // back only once the list is empty
  SetPool(nullptr);
}

TEST(PortPool, Exhaustion) {
  Pool(9000, 9001);
  EXPECT_EQ(SetAutoVar("${port}").value, "9000");
  EXPECT_EQ(SetAutoVar("${port}").value, "9001");
  auto [v, err] = SetAutoVar("${port}");
  EXPECT_EQ(err.Text(), "get next port: no more ports available");
  // The empty pool made when nothing is configured: the first ${port} stays
  // literal, every further one fails.
  Pool(0, 0);
  EXPECT_EQ(SetAutoVar("udp://${host}:${port}").value, "udp://${host}:${port}");
  EXPECT_EQ(SetAutoVar("${port}").err.Text(), "get next port: no more ports available");
  SetPool(nullptr);
  EXPECT_EQ(SetAutoVar("${port}").err.Text(), "get next port: autooutput not set");
}

TEST(PortPool, ExtractPort) {
  struct Case {
    const char* value;
    int port;
    bool err;
  } cases[] = {
      {"udp://0.0.0.0:1234", 1234, false},
      {"udp://host:1234/", 1234, false},
      {"udp://239.0.0.1:1234?pkt_size=1316", 0, false},
      {"rtmp://host:1935/live", 0, false},
      {"udp://[::1]:5000", 5000, false},
      {"udp://host", 0, false},
      {"udp://h:99999999999999999999", 0, true},
      {"UDP://h:1", 0, false},
  };
  for (const Case& c : cases) {
    auto [port, err] = AutoInput::extractPort(c.value);
    EXPECT_EQ(port, c.port) << c.value;
    EXPECT_EQ(static_cast<bool>(err), c.err) << c.value;
  }
}

TEST(PortPool, FixedPortsAndLogLine) {
  auto pool = Pool(9000, 9999);
  EXPECT_FALSE(CheckVar("udp://0.0.0.0:1234"));
  EXPECT_EQ(CheckVar("udp://0.0.0.0:1234").Text(), "port 1234 is already in use");
  EXPECT_FALSE(CheckVar("rtmp://h:1935"));
  EXPECT_TRUE(CheckVar("udp://h:99999999999999999999"));
  EXPECT_EQ(pool->UsedPorts, (std::vector<int>{1234}));
  UnSetAutoVar("udp://h:5555");  // not reserved: nothing changes
  EXPECT_EQ(pool->UsedPorts, (std::vector<int>{1234}));

  struct Capture : base::log::Handler {
    std::vector<std::string> lines;
    bool Enabled(int) const override { return true; }
    void Handle(const base::log::Record& r) override { lines.push_back(r.message); }
  };
  auto cap = std::make_shared<Capture>();
  base::log::SetHandler(cap);
  pool->UsedPorts = {9000, 9001};
  PrintUsedPorts();
  pool->UsedPorts.clear();
  PrintUsedPorts();
  base::log::SetHandler(nullptr);
  EXPECT_EQ(cap->lines, (std::vector<std::string>{"Used ports: 9000 9001 "}));
  SetPool(nullptr);
}

}  // namespace
}  // namespace ffrule::autoinput
