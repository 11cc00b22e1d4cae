#include "base/shared_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "testutil/driven_clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A text is kept until it is as old as the reader allows, counted on the
// clock from the moment its encode began, or until its owner's count moves.
TEST(SharedTextTest, AgeIsCountedOnTheClockFromTheEncode) {
  struct Case {
    const char* name;
    SharedText::Duration max_age;
    std::chrono::nanoseconds encode_takes;  // the clock moves on during the encode
    std::chrono::nanoseconds then;          // and on by this before the next read
    bool encoded_again;
  };
  const Case cases[] = {
      {"just younger than its age", 500ms, 0ms, 500ms - 1ns, false},
      {"at its age", 500ms, 0ms, 500ms, true},
      {"a slow encode counts from its start", 500ms, 300ms, 200ms, true},
      {"a slow encode, still young", 500ms, 300ms, 200ms - 1ns, false},
      {"no age", SharedText::kNoAge, 0ms, 24h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<testutil::DrivenClock>();
    SharedText text(clock);
    std::atomic<uint64_t> changes{0};
    int encodes = 0;
    auto encode = [&](std::string& out) {
      encodes++;
      out = "list " + std::to_string(encodes);
      clock->Advance(c.encode_takes);
    };
    auto first = text.Get(changes, c.max_age, encode);
    ASSERT_EQ(*first, "list 1");
    clock->Advance(c.then);
    auto second = text.Get(changes, c.max_age, encode);
    EXPECT_EQ(encodes, c.encoded_again ? 2 : 1);
    EXPECT_EQ(second == first, !c.encoded_again);
    // A change is seen by the next read whatever the text's age.
    changes++;
    auto third = text.Get(changes, c.max_age, encode);
    EXPECT_EQ(encodes, c.encoded_again ? 3 : 2);
    EXPECT_NE(third, second);
  }
}

}  // namespace
}  // namespace base
