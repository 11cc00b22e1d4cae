/*
 * Checks how a PortPool fills ${host} and ${port} in output addresses and keeps two outputs from
 * getting the same port. SetAutoVar reserves a port from the record's range, CheckVar reserves one
 * written out in the address, and UnSetAutoVar gives a port back by reading it from the finished
 * address. Reservations live in the record's UsedPorts, which the tests share with the pool
 * through a shared_ptr, so they can inspect or change it directly. Most checks build on the
 * reservations made by the lines before them, so their order matters.
 */
#include "ffrule/autoinput/autoinput.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/log.h"

namespace ffrule::autoinput {
namespace {

std::shared_ptr<AutoInput> Record(int from, int to, std::string ip = "") {
  return std::make_shared<AutoInput>(AutoInput{from, to, {}, std::move(ip)});
}

TEST(PortPool, ConsecutivePortsAndRelease) {
  PortPool pool(Record(9000, 9999, "10.0.0.5"));
  EXPECT_EQ(pool.SetAutoVar("udp://${host}:${port}").value, "udp://10.0.0.5:9000");
  // One call reserves one port, however often ${port} appears in the value.
  EXPECT_EQ(pool.SetAutoVar("udp://${host}:${port}?a=${port}").value, "udp://10.0.0.5:9001?a=9001");
  EXPECT_EQ(pool.SetAutoVar("udp://${host}:${port}").value, "udp://10.0.0.5:9002");
  EXPECT_EQ(pool.SetAutoVar("${host}").value, "10.0.0.5");  // no port used
  pool.UnSetAutoVar("udp://10.0.0.5:9000");
  // 9000 is free again, yet the next port is 9003: numbering goes on after 9002 while other ports
  // are still reserved.
  EXPECT_EQ(pool.SetAutoVar("${port}").value, "9003");
  // The host differs from the one handed out, as only the port number decides what is released.
  for (int p : {9001, 9002, 9003}) pool.UnSetAutoVar("udp://x:" + std::to_string(p));
  EXPECT_TRUE(pool.UsedPorts().empty());
  EXPECT_EQ(pool.SetAutoVar("${port}").value, "9000");  // back only once the list is empty
}

TEST(PortPool, Exhaustion) {
  PortPool pool(Record(9000, 9001));
  EXPECT_EQ(pool.SetAutoVar("${port}").value, "9000");
  EXPECT_EQ(pool.SetAutoVar("${port}").value, "9001");
  auto [v, err] = pool.SetAutoVar("${port}");
  EXPECT_EQ(err.Text(), "get next port: no more ports available");
  // The empty pool made when nothing is configured: the first ${port} stays
  // literal, every further one fails.
  pool.Install(Record(0, 0));
  EXPECT_EQ(pool.SetAutoVar("udp://${host}:${port}").value, "udp://${host}:${port}");
  EXPECT_EQ(pool.SetAutoVar("${port}").err.Text(), "get next port: no more ports available");
  pool.Install(nullptr);
  EXPECT_EQ(pool.SetAutoVar("${port}").err.Text(), "get next port: autooutput not set");
  EXPECT_EQ(pool.SetAutoVar("udp://${host}:1").value, "udp://${host}:1");  // nothing to resolve
  // Without a record there is nowhere to reserve the port, so the check passes and UsedPorts stays
  // empty.
  EXPECT_FALSE(pool.CheckVar("udp://0.0.0.0:1234"));
  EXPECT_TRUE(pool.UsedPorts().empty());
}

// The pool works on the record it was given, the one the configuration
// stores; another record installed later starts without the reservations.
TEST(PortPool, WorksOnTheInstalledRecord) {
  auto record = Record(9000, 9999);
  PortPool pool(record);
  ASSERT_FALSE(pool.SetAutoVar("${port}").err);
  EXPECT_EQ(record->UsedPorts, (std::vector<int>{9000}));
  auto replacement = Record(7000, 7999);
  pool.Install(replacement);
  EXPECT_EQ(pool.SetAutoVar("${port}").value, "7000");
  EXPECT_EQ(record->UsedPorts, (std::vector<int>{9000}));
  EXPECT_EQ(pool.UsedPorts(), (std::vector<int>{7000}));

  // Two pools share nothing.
  PortPool other(Record(9000, 9999));
  EXPECT_EQ(other.SetAutoVar("${port}").value, "9000");
}

// Four threads take 100 ports each from a range of 1000, so the range cannot run out. Each thread
// writes only to its own list, and a port given out twice would collapse in the set and leave
// fewer than 400.
TEST(PortPool, ConcurrentValuesNeverShareAPort) {
  PortPool pool(Record(10000, 10999));
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; k++) got[i].push_back(pool.SetAutoVar("${port}").value);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ports;
  for (const auto& list : got) ports.insert(list.begin(), list.end());
  EXPECT_EQ(ports.size(), size_t{kThreads * kEach});
  EXPECT_EQ(pool.UsedPorts().size(), size_t{kThreads * kEach});
}

// Port 0 without an error means the value has no port to reserve. That covers other schemes, "UDP"
// in capitals and a port followed by a query; a trailing slash is accepted. Only a number too
// large to parse is an error.
TEST(PortPool, ExtractPort) {
  struct Case {
    const char* value;
    int port;
    bool err;
  } cases[] = {
      {"udp://0.0.0.0:1234", 1234, false},        {"udp://host:1234/", 1234, false},
      {"udp://239.0.0.1:1234?pkt_size=1316", 0, false}, {"rtmp://host:1935/live", 0, false},
      {"udp://[::1]:5000", 5000, false},          {"udp://host", 0, false},
      {"udp://h:99999999999999999999", 0, true},  {"UDP://h:1", 0, false},
  };
  for (const Case& c : cases) {
    auto [port, err] = AutoInput::extractPort(c.value);
    EXPECT_EQ(port, c.port) << c.value;
    EXPECT_EQ(static_cast<bool>(err), c.err) << c.value;
  }
}

TEST(PortPool, FixedPortsAndLogLine) {
  auto record = Record(9000, 9999);
  PortPool pool(record);
  // The check itself reserves 1234, which is why the same call on the next line fails.
  EXPECT_FALSE(pool.CheckVar("udp://0.0.0.0:1234"));
  EXPECT_EQ(pool.CheckVar("udp://0.0.0.0:1234").Text(), "port 1234 is already in use");
  EXPECT_FALSE(pool.CheckVar("rtmp://h:1935"));
  EXPECT_TRUE(pool.CheckVar("udp://h:99999999999999999999"));
  EXPECT_EQ(pool.UsedPorts(), (std::vector<int>{1234}));
  pool.UnSetAutoVar("udp://h:5555");  // not reserved: nothing changes
  EXPECT_EQ(pool.UsedPorts(), (std::vector<int>{1234}));

  struct Capture : base::log::Handler {
    std::vector<std::string> lines;
    // Accepts every level, so the test does not depend on the one PrintUsedPorts logs at.
    bool Enabled(int) const override { return true; }
    void Handle(const base::log::Record& r) override { lines.push_back(r.message); }
  };
  auto cap = std::make_shared<Capture>();
  base::log::SetHandler(cap);
  // Written straight into the shared record, past the pool. The first print gives one line with a
  // space after each port; the second, with the list cleared, must log nothing.
  record->UsedPorts = {9000, 9001};
  pool.PrintUsedPorts();
  record->UsedPorts.clear();
  pool.PrintUsedPorts();
  base::log::SetHandler(nullptr);
  EXPECT_EQ(cap->lines, (std::vector<std::string>{"Used ports: 9000 9001 "}));
}

}  // namespace
}  // namespace ffrule::autoinput
