// Supervision benchmark: N children each printing lines at a fixed rate for
// a while, all supervised by the engine; reports the supervisor's own CPU
// use (percent of one core), resident memory, thread count and the lines it
// handled. Usage: bench_engine [streams=200] [lines_per_second=10] [seconds=60]
// [loop_threads=0 (the product's default)]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "ffrule/ffmsg/ffmsg.h"
#include "ffrule/ffprocess/ffproc.h"
#include "ffrule/ffprofile/ffprofile.h"
#include "ffrule/runtime/runtime.h"

namespace {

// Keeps the log out of the measurement: levels below 8 are refused, and the rest goes to standard
// error, apart from the figures on standard output.
class QuietHandler : public base::log::Handler {
 public:
  bool Enabled(int level) const override { return level >= 8; }
  void Handle(const base::log::Record& r) override {
    std::fprintf(stderr, "%s\n", r.message.c_str());
  }
};

// Reads /proc/self/status word by word: the first word of a line is compared with the key plus its
// colon, and the number after it is returned without its unit. "VmRSS:  5120 kB" gives 5120 for
// "VmRSS"; a key that is not found gives -1.
long StatusField(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string k;
  while (f >> k) {
    if (k == key + ":") {
      long v = 0;
      f >> v;
      return v;
    }
    // Drops the rest of the line, so that the next word read is again a key and not a value.
    f.ignore(1 << 16, '\n');
  }
  return -1;
}

// User plus system time of all threads of this process, in seconds; callers subtract two readings.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);  // the supervisor only, not its children
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int streams = argc > 1 ? std::atoi(argv[1]) : 200;
  int rate = argc > 2 ? std::atoi(argv[2]) : 10;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  base::log::SetHandler(std::make_shared<QuietHandler>());
  ffrule::runtime::Runtime rt(argc > 4 ? std::atoi(argv[4]) : 0);
  auto engine = ffrule::ffprocess::Engine::Make(rt);
  // Read once the runtime and the engine exist, so what they already hold counts as the start and
  // not as a cost per stream.
  long threads_before = StatusField("Threads");
  long rss_before = StatusField("VmRSS");

  engine->profiles->SetMainApplication(FFV_LINE_EMITTER);
  auto prof = std::make_shared<ffrule::ffprofile::Profile>();
  // The emitter's first two arguments: with the defaults, "10 60" prints 10 lines a second for 60
  // seconds.
  prof->Command = std::to_string(rate) + " " + std::to_string(seconds);
  int64_t prof_id = engine->profiles->AddProfile(prof);

  // Atomic, as the subscribers count while this thread polls. The callbacks hold references to
  // both, so they must outlive the processes.
  std::atomic<long> lines{0}, ended{0};
  std::vector<std::shared_ptr<ffrule::ffprocess::FFproc>> procs;
  for (int i = 0; i < streams; i++) {
    auto d = std::make_shared<ffrule::ffprocess::ProcDesc>();
    d->Id = i + 1;
    d->Name = "bench" + std::to_string(i);
    d->Profile = prof_id;
    d->IsActive = true;
    d->RestartTime = -1;
    auto p = ffrule::ffprocess::FFproc::MakeFFProc(d, engine).value;
    p->SubscribeMessages([&](const ffrule::ffmsg::LogMsg& m) {
      if (m.Event == ffrule::ffmsg::EventLog) lines++;
      if (m.Event == ffrule::ffmsg::EventEnded) ended++;
    });
    procs.push_back(p);
  }
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  for (auto& p : procs) p->StartProc();

  long peak_rss = 0, peak_threads = 0;
  // The peaks are samples taken every 500 ms, so a shorter spike can be missed, and the wall time
  // can run that much past the last end.
  while (ended < streams) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    peak_rss = std::max(peak_rss, StatusField("VmRSS"));
    peak_threads = std::max(peak_threads, StatusField("Threads"));
    // Gives up after twice the run time plus 30 s, 150 s by default; the report is still printed,
    // with fewer runs ended than streams.
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(seconds * 2 + 30)) break;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;

  std::printf("streams            %d (each %d lines/s for %d s)\n", streams, rate, seconds);
  std::printf("wall time          %.1f s\n", wall);
  std::printf("supervisor CPU     %.2f%% of one core (%.2f s)\n", 100.0 * cpu / wall, cpu);
  std::printf("RSS                %ld KiB at start, %ld KiB peak (%.1f KiB per stream)\n",
              rss_before, peak_rss, static_cast<double>(peak_rss - rss_before) / streams);
  std::printf("threads            %ld at start, %ld peak (%zu loops)\n", threads_before,
              peak_threads, rt.LoopCount());
  // 200 streams at 10 lines/s for 60 s make 120000 expected; the cast comes first so that the
  // product is computed in long.
  std::printf("lines handled      %ld of %ld expected\n", lines.load(),
              static_cast<long>(streams) * rate * seconds);
  std::printf("runs ended         %ld\n", ended.load());

  // The processes are closed while the runtime still runs; it is stopped last.
  for (auto& p : procs) p->Close();
  procs.clear();
  rt.Stop();
  return 0;
}
