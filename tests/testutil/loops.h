// How many event loops the in-process tests run on: FFV_TEST_LOOPS when set
// (the test script runs the suite with 1 and with 4), else 2.
#pragma once
#include <cstdlib>

namespace testutil {

inline int TestLoops() {
  const char* v = std::getenv("FFV_TEST_LOOPS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 2;
}

}  // namespace testutil
