// A loopback TCP port that was free a moment ago, for a service under test
// to listen on.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace testutil {

// The port comes from below the kernel's ephemeral range (32768 and up):
// a port that bind(0) hands out is taken again by the next outgoing
// connection on the machine, often before the service under test binds it,
// and that service then fails to start or, worse, the test reaches another
// test's instance there. Each process starts at its own random place in the
// range and walks on from there, so test programs running side by side
// rarely meet.
inline int FreePort() {
  constexpr int kLow = 20000, kHigh = 32000;
  static std::atomic<uint32_t> next = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t x = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                 static_cast<uint64_t>(ts.tv_nsec) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    return static_cast<uint32_t>(x % (kHigh - kLow));
  }();
  for (int tries = 0; tries < kHigh - kLow; ++tries) {
    // A stride that is prime to the range's size visits every port once.
    int port = kLow + static_cast<int>(next.fetch_add(7919) % (kHigh - kLow));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace testutil
