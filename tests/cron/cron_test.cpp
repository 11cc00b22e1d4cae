#include "cron/cron.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/ticker.h"
#include "config/config.h"
#include "database/database.h"
#include "ffrule/ffprofile/ffprofile.h"
#include "testutil/eventually.h"

namespace cron {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testutil::Eventually;

// Runs `fn` with TZ set to `zone` for this process.
template <typename F>
void WithZone(const char* zone, F fn) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", zone, 1);
  tzset();
  fn();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Retention, CutOffIsCalendarDays) {
  WithZone("Europe/Berlin", [] {
    struct Case {
      base::SysTime now;  // UTC
      int64_t days;
      const char* want;  // local database text
    } cases[] = {
        // 10:00 on 15 March back to 10:00 on 8 March.
        {sys_days{2026y / 3 / 15} + 9h, 7, "2026-03-08 10:00:00+01:00"},
        // Across the spring change the clock time stays, the offset changes.
        {sys_days{2024y / 4 / 2} + 8h + 30min, 7, "2024-03-26 10:30:00+01:00"},
        {sys_days{2024y / 3 / 1} + 11h, 1, "2024-02-29 12:00:00+01:00"},
        // The longest retention reaches before 1970 (a negative time_t).
        {sys_days{2026y / 3 / 15} + 9h, kMaxRetentionDays, "1926-04-09 10:00:00+01:00"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(CutOff(base::Time::Local(c.now), c.days).DbText(), c.want);
    }
  });
}

// A real database and a configuration store in a scratch folder.
class RetentionDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ffv-cron-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = database::Database::Start((dir_ / "db.sqlite").string());
    std::ofstream(dir_ / "config.json")
        << R"({"api_key":"k","token_signing_key":"s","profiles":[{"id":1,"profile":null}]})";
    ASSERT_FALSE(store_.LoadConfig((dir_ / "config.json").string(), profiles_));
  }
  void TearDown() override { fs::remove_all(dir_); }
  int64_t Count() {
    auto [logs, err] = db_->SelectLogById(1, -1, "", std::nullopt, std::nullopt);
    return err ? -1 : static_cast<int64_t>(logs.size());
  }
  void SetDays(int64_t days) { store_.Lock()->log_clear_time = days; }

  fs::path dir_;
  std::unique_ptr<database::Database> db_;
  ffrule::ffprofile::ProfileStore profiles_;
  config::ConfigStore store_;
};

TEST_F(RetentionDb, DeletesOnlyOlderLinesAndNeverWithoutAPositiveCountInRange) {
  base::Time now = base::Time::Now();
  auto at = [&](hours ago) { return base::Time::Local(now.Utc() - ago); };
  std::vector<database::LogRecord> recs = {{0, 1, "old", 0, at(24h * 10)},
                                           {0, 1, "recent", 0, at(1h)}};
  ASSERT_FALSE(db_->AddLogs(recs));
  // Counts past any stored line's age keep everything too; a count that
  // wrapped to a few days would delete the old line.
  for (int64_t days : {int64_t{0}, int64_t{-3}, kMaxRetentionDays + 1, (int64_t{1} << 32) + 1,
                       int64_t{1} << 31, INT64_MAX}) {
    SetDays(days);
    logJobs(store_, *db_, now);
    EXPECT_EQ(Count(), 2) << days;
  }
  SetDays(7);
  logJobs(store_, *db_, now);
  EXPECT_EQ(Count(), 1);
}

// A history longer than one delete batch, old and recent lines mixed: a run
// deletes every old line and nothing else, and with no positive count
// nothing at all.
TEST_F(RetentionDb, RunOverManyBatchesDeletesExactlyTheOlderLines) {
  base::Time now = base::Time::Now();
  base::Time old = base::Time::Local(now.Utc() - 24h * 10);
  base::Time recent = base::Time::Local(now.Utc() - 1h);
  std::vector<database::LogRecord> recs;
  const int64_t total = 2 * database::kDeleteBatchRows + 7;
  for (int64_t i = 0; i < total; i++) {
    bool is_old = i % 3 == 0;
    recs.push_back({0, 1, is_old ? "old" : "recent", 0, is_old ? old : recent});
  }
  ASSERT_FALSE(db_->AddLogs(recs));
  for (int64_t days : {int64_t{0}, int64_t{-1}}) {
    SetDays(days);
    logJobs(store_, *db_, now);
    EXPECT_EQ(Count(), total) << days;
  }
  SetDays(7);
  logJobs(store_, *db_, now);
  EXPECT_EQ(Count(), total - (total + 2) / 3);
  EXPECT_TRUE(db_->SelectLogById(1, -1, "old", std::nullopt, std::nullopt).value.empty());
}

TEST_F(RetentionDb, TimerRunsAndStops) {
  base::Time now = base::Time::Now();
  ASSERT_FALSE(db_->AddLogs({{0, 1, "old", 0, base::Time::Local(now.Utc() - 24h * 10)}}));
  SetDays(1);
  boost::asio::io_context ioc;
  boost::asio::thread_pool pool(1);
  auto ctx = base::Context::Make();
  StartJobs(ioc, pool, ctx, store_, *db_, milliseconds(50));
  std::thread t([&] { ioc.run(); });
  auto deadline = steady_clock::now() + 20s;
  while (Count() != 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Count(), 0);
  ctx->Cancel();
  t.join();  // the io_context runs out of work once the job has stopped
  pool.join();
}

// Records the thread of every "Clearing logs older than" record.
class DeleteThreads : public base::log::Handler {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const base::log::Record& r) override {
    if (r.message != "Clearing logs older than") return;
    std::lock_guard lock(mu_);
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::thread::id> threads_;
};

// A run held up (here by the configuration's lock, which every run takes
// first) waits on one pool thread: the loop goes on, later periods do not
// pile up on the pool, and the run deletes once the lock is free.
TEST_F(RetentionDb, HeldRunWaitsOnThePoolNotTheLoop) {
  base::Time now = base::Time::Now();
  ASSERT_FALSE(db_->AddLogs({{0, 1, "old", 0, base::Time::Local(now.Utc() - 24h * 10)}}));
  SetDays(1);
  auto deletes = std::make_shared<DeleteThreads>();
  base::log::SetHandler(deletes);

  boost::asio::io_context ioc(1);
  boost::asio::thread_pool pool(2);
  auto ctx = base::Context::Make();
  std::atomic<int> loop_ticks{0};
  std::optional<config::ConfigStore::Locked> held(store_.Lock());
  StartJobs(ioc, pool, ctx, store_, *db_, milliseconds(20));
  base::StartTicker(
      ioc, [] { return milliseconds(20); }, [&] { ++loop_ticks; }, ctx);
  std::thread loop([&] { ioc.run(); });
  const std::thread::id loop_id = loop.get_id();

  // Ten periods pass on the loop while the first run waits.
  EXPECT_TRUE(Eventually([&] { return loop_ticks >= 10; }, 20s)) << loop_ticks;
  // The other pool thread is free.
  std::atomic<bool> other{false};
  boost::asio::post(pool, [&] { other = true; });
  EXPECT_TRUE(Eventually([&] { return other.load(); }, 20s));
  EXPECT_EQ(Count(), 1);

  held.reset();
  EXPECT_TRUE(Eventually([&] { return Count() == 0; }, 20s));
  ctx->Cancel();
  loop.join();
  pool.join();
  base::log::SetHandler(nullptr);
  auto threads = deletes->Threads();
  ASSERT_FALSE(threads.empty());
  for (auto id : threads) {
    EXPECT_NE(id, loop_id);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace cron
