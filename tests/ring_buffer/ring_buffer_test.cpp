/*
 * Checks a string buffer of fixed capacity: index 0 is the oldest line held, a full buffer drops
 * that line for a new one, and Clear leaves it ready for reuse.
 */
#include "ring_buffer/ring_buffer.h"

#include <gtest/gtest.h>

namespace ring_buffer {
namespace {

TEST(StringRingBufferTest, KeepsTheNewestLinesOldestFirst) {
  StringRingBuffer r(1000);
  EXPECT_EQ(r.Len(), 0u);
  for (int i = 1; i <= 3; i++) r.Add("line " + std::to_string(i));
  EXPECT_EQ(r.Len(), 3u);
  EXPECT_EQ(r.At(0), "line 1");
  EXPECT_EQ(r.GetAll(), (std::vector<std::string>{"line 1", "line 2", "line 3"}));
  for (int i = 4; i <= 1001; i++) r.Add("line " + std::to_string(i));
  // The 1001st line replaced the oldest.
  EXPECT_EQ(r.Len(), 1000u);
  EXPECT_EQ(r.Cap(), 1000u);
  EXPECT_EQ(r.At(0), "line 2");
  EXPECT_EQ(r.At(999), "line 1001");
  auto all = r.GetAll();
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front(), "line 2");
  EXPECT_EQ(all.back(), "line 1001");
  r.Clear();
  EXPECT_EQ(r.Len(), 0u);
  r.Add("again");
  EXPECT_EQ(r.Len(), 1u);
  EXPECT_EQ(r.At(0), "again");
}

// Tests the edge between full and overflowing: three lines in three places are all kept in order,
// and the fourth pushes out only a.
TEST(StringRingBufferTest, ExactlyFullWrapsToTheStart) {
  StringRingBuffer r(3);
  for (const char* s : {"a", "b", "c"}) r.Add(s);
  EXPECT_EQ(r.Len(), 3u);
  EXPECT_EQ(r.GetAll(), (std::vector<std::string>{"a", "b", "c"}));
  r.Add("d");
  EXPECT_EQ(r.GetAll(), (std::vector<std::string>{"b", "c", "d"}));
}

}  // namespace
}  // namespace ring_buffer
