// A tiny child for the supervision benchmarks: prints `rate` lines a second
// for `seconds` seconds on standard output, then exits 0. The third argument
// is a tag it ignores. With long_line_bytes, it first waits delay_s seconds
// and writes that many bytes with no newline (the first status line ends
// them); a rate of 0 prints no status lines. With warm_lines, it prints that
// many status lines at once before anything else.
// Usage: bench_line_emitter [rate=10] [seconds=60] [tag] [long_line_bytes=0] [delay_s=0]
//        [warm_lines=0]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  int rate = argc > 1 ? std::atoi(argv[1]) : 10;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  long long long_line = argc > 4 ? std::atoll(argv[4]) : 0;
  int delay = argc > 5 ? std::atoi(argv[5]) : 0;
  long warm = argc > 6 ? std::atol(argv[6]) : 0;
  auto status = [](long i) {
    std::printf(
        "frame=%ld fps=25 q=28.0 size=1024kB time=00:00:01.00 bitrate=800kbits/s speed=1x\n", i);
  };
  for (long i = 0; i < warm; i++) status(i);
  std::fflush(stdout);
  auto next = std::chrono::steady_clock::now();
  if (long_line > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(delay));
    const std::string chunk(64 << 10, 'x');
    while (long_line > 0) {
      size_t n = static_cast<size_t>(std::min<long long>(long_line, chunk.size()));
      ssize_t w = ::write(1, chunk.data(), n);
      if (w <= 0) return 1;
      long_line -= w;
    }
    next = std::chrono::steady_clock::now();
  }
  if (rate == 0) {
    std::this_thread::sleep_until(next + std::chrono::seconds(seconds));
    return 0;
  }
  if (rate < 0) rate = 1;
  auto period = std::chrono::microseconds(1000000 / rate);
  for (long i = 0; i < static_cast<long>(rate) * seconds; i++) {
    status(i);
    std::fflush(stdout);
    next += period;
    std::this_thread::sleep_until(next);
  }
  return 0;
}
