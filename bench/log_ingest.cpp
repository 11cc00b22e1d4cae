// Offers 1,000,000 records to the log channel from one producer and waits
// until the log receiver has stored them all; prints records stored per
// second. Usage: bench_log_ingest [records=1000000]
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "database/database.h"
#include "ffrule/fflog/fflog.h"
#include "ffrule/ffprocess/engine.h"
#include "ffrule/runtime/runtime.h"
#include "ffrule/storage/storage.h"
#include "models/logs/logs.h"
#include "socket_mgmt/socket_mgmt.h"

namespace {
// Refuses levels below 8, so that routine logging does not weigh on the ingest rate.
class QuietHandler : public base::log::Handler {
 public:
  bool Enabled(int level) const override { return level >= 8; }
  void Handle(const base::log::Record& r) override { fmt::print(stderr, "{}\n", r.message); }
};
}  // namespace

int main(int argc, char** argv) {
  const int64_t records = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  base::log::SetHandler(std::make_shared<QuietHandler>());
  // mkdtemp writes the final name over the X's in place, so afterwards this string is the
  // directory's path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ffv_log_ingest.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  auto db = database::Database::Start(tmpl + "/bench.db");
  ffrule::runtime::Runtime rt(1);
  auto channel = std::make_shared<ffrule::fflog::LogRecordChannel>();
  auto table =
      std::make_unique<ffrule::storage::ProcessTable>(ffrule::ffprocess::Engine::Make(rt, channel));
  // No client takes the pushes: they are lost, as with none connected.
  socket_mgmt::PushQueue push;
  models::logs::LogReceiver receiver(channel, *db, push, *table);
  auto ctx = base::Context::Make();
  if (auto err = receiver.Start(ctx)) {
    fmt::print(stderr, "{}\n", err.Text());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  // One clock reading serves all records, which keeps the cost of reading the time out of the
  // result.
  base::Time now = base::Time::Now();
  for (int64_t i = 0; i < records; i++) {
    // Spreads the records over stream ids 1 to 100 in turn: record 0 goes to 1, record 99 to 100
    // and record 100 to 1 again.
    channel->Put(
        {0, 1 + i % 100, fmt::format("frame={} fps=25 q=28.0 size=1024kB speed=1x", i), 0, now});
  }
  auto offered = std::chrono::steady_clock::now();
  // The database is new, so with ids counted from 1 the next id passes `records` only when the
  // last one is stored: 1000001 after 1000000 rows. Polling every 20 ms limits how exact the end
  // time is.
  while (db->GetNextLogID().value <= records)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto stored = std::chrono::steady_clock::now();
  double secs = std::chrono::duration<double>(stored - start).count();
  fmt::print("records            {}\n", records);
  fmt::print("offered in         {:.2f} s\n",
             std::chrono::duration<double>(offered - start).count());
  fmt::print("all stored after   {:.2f} s\n", secs);
  fmt::print("stored per second  {:.0f}\n", records / secs);
  // The receiver is cancelled and joined first, since it was given the database and the table; the
  // table goes before the runtime its engine was made with.
  ctx->Cancel();
  receiver.Join();
  table.reset();
  rt.Stop();
  // The database object is still open here; Linux lets its files be unlinked, and it is destroyed
  // as main returns.
  std::filesystem::remove_all(tmpl);
  return 0;
}
