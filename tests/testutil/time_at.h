// A time written in RFC 3339, for tests that compute from fixed instants.
#pragma once
#include <gtest/gtest.h>

#include "base/time.h"

namespace testutil {

// The instant `rfc3339` names; a text that does not parse fails the test.
inline base::Time At(const char* rfc3339) {
  auto [t, err] = base::Time::ParseRfc3339(rfc3339);
  EXPECT_FALSE(err) << rfc3339;
  return t;
}

}  // namespace testutil
