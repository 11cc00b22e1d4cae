// Stores 1,000,000 log lines through the batch insert, in batches of the
// size the log receiver writes, and prints the lines stored per second.
// Usage: bench_db_ingest [database path] (default: a file in a new temp dir).
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/time.h"
#include "database/database.h"

int main(int argc, char** argv) {
  constexpr size_t kRecords = 1'000'000;
  constexpr size_t kBatch = 5000;  // the log receiver's write size
  constexpr int64_t kStreams = 50;

  std::string path;
  std::string scratch;
  if (argc > 1) {
    path = argv[1];
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench_db_ingest.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      fmt::print(stderr, "cannot make a temp directory\n");
      return 1;
    }
    scratch = tmpl;
    path = scratch + "/ffv.db";
  }
  auto db = database::Database::Start(path);

  std::vector<database::LogRecord> batch(kBatch);
  auto started = std::chrono::steady_clock::now();
  for (size_t done = 0; done < kRecords; done += kBatch) {
    // One clock reading per batch, a microsecond apart per line: the bench
    // measures the database, not the zone lookup.
    base::Time now = base::Time::Now();
    for (size_t i = 0; i < kBatch; i++) {
      database::LogRecord& r = batch[i];
      r.SourceId = static_cast<int64_t>((done + i) % kStreams) + 1;
      r.Message = fmt::format(
          "frame={:6d} fps= 25 q=28.0 size=   12345kB time=00:01:23.45 bitrate=1234.5kbits/s "
          "speed=1.00x",
          done + i);
      r.Timestamp = base::Time(now.Utc() + std::chrono::microseconds(i), now.Offset(), now.Zone());
    }
    if (auto err = db->AddLogs(batch)) {
      fmt::print(stderr, "AddLogs failed: {}\n", err.Text());
      return 1;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  fmt::print("{} records in {:.2f} s: {:.0f} records/s\n", kRecords, secs, kRecords / secs);

  if (!scratch.empty()) std::filesystem::remove_all(scratch);
  return 0;
}
