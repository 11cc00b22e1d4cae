/*
 * Feeds each case's lines into a fresh ring and compares the bitrate check's verdict with the
 * wanted one. The static trigger table is then checked to hold one entry, found under id 1.
 */
#include "ffrule/triggers/static_triggers/static_triggers.h"

#include <gtest/gtest.h>

namespace ffrule::triggers::static_triggers {
namespace {

TEST(StaticTriggersTest, BitrateFiresWhenTwoSuccessiveTimesAgree) {
  struct Case {
    std::vector<std::string> lines;
    bool want;
  } cases[] = {
      {{"frame=1 time=00:00:05.00 bitrate=1", "no time here", "frame=2 time=00:00:05.00 bitrate=1"},
       true},
      {{"time=00:00:05.00", "time=00:00:05.04"}, false},
      {{"time=00:00:05.00", "time=00:00:06.00", "time=00:00:05.00"}, false},  // not successive
      {{"time=00:00:05.00"}, false},
      {{"time=N/A", "time=N/A"}, false},
      {{"time=01:02:03.4 speed=1x time=09:09:09.9", "time=01:02:03.4"},
       true},  // the first time of a line
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    ring_buffer::StringRingBuffer r(10);
    for (const auto& l : c.lines) r.Add(l);
    // Lines without a readable time are passed over, so in the first case 5.00 meets 5.00 across
    // "no time here", while 5.00, 6.00, 5.00 has no equal neighbours.
    EXPECT_EQ(checkBitrate(r), c.want);
  }
  ASSERT_NE(Get(1), nullptr);
  EXPECT_EQ(Get(1)->Name, "Bitrate");
  EXPECT_EQ(Get(50), nullptr);
  EXPECT_EQ(StaticTriggerTable().size(), 1u);
}

}  // namespace
}  // namespace ffrule::triggers::static_triggers
