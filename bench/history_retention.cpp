// The hourly retention on a long history, with the service's own database
// code: opens the file as start-up does, then deletes the lines older than
// `days` days while one thread stores a batch of lines every 50 ms (the log
// receiver's pattern, 10 000 lines/s) and another reads a stream's newest
// 100 lines and its events every 20 ms. Prints how long the delete took and
// the slowest write and read meanwhile.
// Usage: bench_history_retention db_path days read_stream write_stream
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/time.h"
#include "cron/cron.h"
#include "database/database.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Durations of one kind of call, in milliseconds.
struct Timings {
  std::vector<double> ms;
  int errors = 0;
  void Print(const char* what) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
      std::printf("%-22s none\n", what);
      return;
    }
    std::printf("%-22s %zu calls, median %.1f ms, p99 %.1f ms, max %.1f ms, %d errors\n", what,
                ms.size(), ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), errors);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s db_path days read_stream write_stream\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int64_t days = std::atoll(argv[2]);
  const int64_t read_stream = std::atoll(argv[3]);
  const int64_t write_stream = std::atoll(argv[4]);

  auto start = Clock::now();
  auto db = database::Database::Start(path);
  std::printf("%-22s %.1f s\n", "start (VACUUM)", Ms(Clock::now() - start) / 1000);

  std::atomic<bool> done = false;
  Timings reads, writes;
  std::thread reader([&] {
    while (!done) {
      auto t0 = Clock::now();
      bool failed = db->SelectLogById(read_stream, 100, "", std::nullopt, std::nullopt).err ||
                    db->GetStreamEvents(read_stream).err;
      reads.ms.push_back(Ms(Clock::now() - t0));
      if (failed) reads.errors++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::thread writer([&] {
    int64_t n = 0;
    while (!done) {
      std::vector<database::LogRecord> batch;
      for (int i = 0; i < 500; i++) {
        database::LogRecord r;
        r.SourceId = write_stream;
        r.Message = "frame=" + std::to_string(n++) + " fps= 25 q=28.0 size=    1024kB speed=1.00x";
        r.Timestamp = base::Time::Now();
        batch.push_back(std::move(r));
      }
      auto t0 = Clock::now();
      if (db->AddLogs(batch)) writes.errors++;
      writes.ms.push_back(Ms(Clock::now() - t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  auto t0 = Clock::now();
  base::Error err = db->ClearLogByTime(cron::CutOff(base::Time::Now(), days));
  double took = Ms(Clock::now() - t0) / 1000;
  done = true;
  reader.join();
  writer.join();
  std::printf("%-22s %.1f s%s\n", "retention", took, err ? (" error: " + err.Text()).c_str() : "");
  writes.Print("500-line write");
  reads.Print("100 lines + events");
  return err ? 1 : 0;
}
