// A thread a test expects to block in a call: instead of waiting a while
// and finding that the call has not returned, the test waits until the
// thread sleeps in it, which a busy machine cannot make look true early.
#pragma once
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "testutil/eventually.h"

namespace testutil {

// The calling thread's id.
inline pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether the thread `tid` of this process sleeps (blocked in a wait).
inline bool Sleeping(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Starts a thread that runs `call` and sets `returned` once it has; comes
// back when the thread sleeps in the call or the call returned (the test
// then checks `returned`), and fails the test when neither comes in 20 s.
inline std::thread BlockedThread(std::function<void()> call, std::atomic<bool>& returned) {
  auto tid = std::make_shared<std::atomic<pid_t>>(0);
  std::thread t([&returned, tid, call = std::move(call)] {
    *tid = ThreadId();
    call();
    returned = true;
  });
  EXPECT_TRUE(Eventually([&] { return returned.load() || (*tid != 0 && Sleeping(*tid)); },
                         std::chrono::seconds(20)));
  return t;
}

}  // namespace testutil
