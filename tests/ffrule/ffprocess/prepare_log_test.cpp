/*
 * Prepares two streams that listen on the same UDP port and checks that the clash is only logged,
 * that the second stream still gets its output port, and that deleting the first frees just the
 * port it had reserved.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "ffrule/autoinput/autoinput.h"
#include "ffrule/ffprocess/procdesc.h"

namespace ffrule::ffprocess {
namespace {

// Accepts every level and keeps a copy of each record, so the test can look at them after the
// handler is taken out.
struct Capture : base::log::Handler {
  std::vector<base::log::Record> recs;
  bool Enabled(int) const override { return true; }
  void Handle(const base::log::Record& r) override { recs.push_back(r); }
};

TEST(Prepare, PortInUseIsLoggedAndTheStreamPreparedAllTheSame) {
  autoinput::PortPool pool(
      std::make_shared<autoinput::AutoInput>(autoinput::AutoInput{9000, 9999, {}, ""}));
  auto cap = std::make_shared<Capture>();
  base::log::SetHandler(cap);
  ProcDesc first, second;
  first.VV.AddValue("i", "udp://0.0.0.0:1234");
  second.VV.AddValue("i", "udp://0.0.0.0:1234");
  second.VV.AddValue("o", "udp://127.0.0.1:${port}");
  EXPECT_FALSE(first.Prepare(pool));
  EXPECT_FALSE(second.Prepare(pool));
  // The log handler is global, so it is taken out before any check that could end the test early.
  base::log::SetHandler(nullptr);
  ASSERT_EQ(cap->recs.size(), 1u);
  EXPECT_EQ(cap->recs[0].level, 8);
  EXPECT_EQ(cap->recs[0].message, "prepare process description");
  ASSERT_EQ(cap->recs[0].attrs.size(), 1u);
  EXPECT_EQ(std::get<base::Error>(cap->recs[0].attrs[0].value).Text(),
            "port 1234 is already in use");
  // 1234 is reserved, so the range start is skipped.
  EXPECT_EQ(second.VV.Values[1].Value, "udp://127.0.0.1:9001");
  // Port 1234 is listed once although both streams name it: the second one did not reserve it.
  EXPECT_EQ(pool.UsedPorts(), (std::vector<int>{1234, 9001}));
  first.PrepareToDelete(pool);
  // 9001 stays, as it belongs to the second stream.
  EXPECT_EQ(pool.UsedPorts(), (std::vector<int>{9001}));
}

}  // namespace
}  // namespace ffrule::ffprocess
