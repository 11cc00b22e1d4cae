/*
 * Checks that Is follows the cause chain kept by Wrap rather than comparing text, and that a
 * default Error means success.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error kNamed = Error::New("profile name already exists");

TEST(Error, WrapKeepsCauseForIdentity) {
  Error wrapped = Wrap("failed to add profile", kNamed);
  EXPECT_EQ(wrapped.Text(), "failed to add profile: profile name already exists");
  EXPECT_TRUE(wrapped.Is(kNamed));
  // Two wraps deep, so Is has to follow the chain past the immediate cause.
  EXPECT_TRUE(Wrap("outer", wrapped).Is(kNamed));
  EXPECT_EQ(wrapped.Cause().Text(), kNamed.Text());
}

TEST(Error, SameTextIsNotSameError) {
  Error other = Error::New("profile name already exists");
  EXPECT_FALSE(other.Is(kNamed));
  // Text only ("%v"): the cause is gone.
  Error flat = Errorf("make process error: {}", kNamed);
  EXPECT_EQ(flat.Text(), "make process error: profile name already exists");
  EXPECT_FALSE(flat.Is(kNamed));
}

TEST(Error, EmptyIsSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  // Two empty errors match each other, though an empty one does not match kNamed.
  EXPECT_TRUE(none.Is(Error()));
  EXPECT_FALSE(none.Is(kNamed));
  EXPECT_TRUE(static_cast<bool>(kNamed));
}

}  // namespace
}  // namespace base
