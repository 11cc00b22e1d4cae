#include "ffrule/fflog/fflog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ffrule::fflog {
namespace {

using namespace std::chrono_literals;

TEST(FflogTest, RecordsBeforeTheChannelAreDroppedThenTheQueueBounds) {
  SetLogRessiver(nullptr);
  auto log = ProcessLog(7);
  log({ffmsg::EventLog, "dropped"});
  auto ch = std::make_shared<LogRecordChannel>();
  SetLogRessiver(ch);
  EXPECT_EQ(ch->Size(), 0u);
  for (int i = 0; i < 100; i++) log({ffmsg::EventLog, "line " + std::to_string(i)});
  std::atomic<bool> put{false};
  std::thread producer([&] {
    log({ffmsg::EventEnded, "101st"});
    put = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(put.load());
  auto first = ch->Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Message, "line 0");
  EXPECT_EQ(first->SourceId, 7);
  EXPECT_EQ(first->Id, 0);
  producer.join();
  EXPECT_TRUE(put.load());
  EXPECT_EQ(ch->Size(), 100u);
  SetLogRessiver(nullptr);
}

TEST(FflogTest, RecordJson) {
  // 12:00:00.5 local time in a zone two hours east of UTC.
  auto utc = base::SysTime(std::chrono::sys_days(std::chrono::year(2026) / 8 / 19) + 10h + 500ms);
  LogRecord r{0, 3, "a<b", ffmsg::EventStarted, base::Time(utc, 7200)};
  EXPECT_EQ(base::ToJson(r),
            R"({"id":0,"source_id":3,"message":"a\u003cb","event":1,"timestamp":"2026-08-19T12:00:00.5+02:00"})");
}

}  // namespace
}  // namespace ffrule::fflog
