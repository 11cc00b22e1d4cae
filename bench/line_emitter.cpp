// A tiny child for the supervision benchmark: prints `rate` lines a second
// for `seconds` seconds on standard output, then exits 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  int rate = argc > 1 ? std::atoi(argv[1]) : 10;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  if (rate <= 0) rate = 1;
  auto period = std::chrono::microseconds(1000000 / rate);
  auto next = std::chrono::steady_clock::now();
  for (long i = 0; i < static_cast<long>(rate) * seconds; i++) {
    std::printf(
        "frame=%ld fps=25 q=28.0 size=1024kB time=00:00:01.00 bitrate=800kbits/s speed=1x\n", i);
    std::fflush(stdout);
    next += period;
    std::this_thread::sleep_until(next);
  }
  return 0;
}
