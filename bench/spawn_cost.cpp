// Spawn benchmark: the cost of starting one child the way the service
// starts its streams (base::SpawnProcess with two pipes), measured as the
// wall time of start + reap of /bin/true, from a process that holds a large,
// touched heap (a service with many streams is not small) and several idle
// threads; and the parent's own CPU time per start.
// Usage: bench_spawn [starts=2000] [heap_mib=256] [threads=8]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/spawn.h"

int main(int argc, char** argv) {
  int starts = argc > 1 ? std::atoi(argv[1]) : 2000;
  size_t heap_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  int threads = argc > 3 ? std::atoi(argv[3]) : 8;

  std::unique_ptr<char[]> heap(new char[heap_mib << 20]);
  std::memset(heap.get(), 1, heap_mib << 20);
  std::vector<std::jthread> idle;
  for (int i = 0; i < threads; i++) {
    idle.emplace_back([](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }

  std::vector<double> us;
  us.reserve(starts);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < starts; i++) {
    int out[2], err[2];
    base::OpenChildPipe(out);
    base::OpenChildPipe(err);
    base::SpawnOptions o;
    o.out = out[1];
    o.err = err[1];
    pid_t pid = 0;
    auto began = std::chrono::steady_clock::now();
    int rc = base::SpawnProcess("/bin/true", {"true"}, o, pid);
    auto spawned = std::chrono::steady_clock::now();
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    if (rc != 0) {
      std::fprintf(stderr, "spawn: %s\n", std::strerror(rc));
      return 1;
    }
    ::waitpid(pid, nullptr, 0);
    us.push_back(std::chrono::duration<double, std::micro>(spawned - began).count());
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  // The wall time of a start, and this process's own CPU time per start
  // (the idle threads' included), which a loaded machine disturbs less.
  std::printf(
      "starts=%d heap_mib=%zu threads=%d spawn_us: min=%.1f mean=%.1f p50=%.1f p90=%.1f "
      "p99=%.1f cpu_us_per_start=%.1f\n",
      starts, heap_mib, threads, us.front(), sum / us.size(), us[us.size() / 2],
      us[us.size() * 9 / 10], us[us.size() * 99 / 100], (cpu(after) - cpu(before)) / starts);
  return 0;
}
