#include "ffrule/fflog/fflog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testutil/blocked_thread.h"
#include "testutil/driven_clock.h"
#include "testutil/eventually.h"

namespace ffrule::fflog {
namespace {

using namespace std::chrono_literals;

TEST(FflogTest, PutWaitsWhileFullAndTheProcessLogNeverDoes) {
  // Without a channel the process log drops what it gets.
  ProcessLog(nullptr, 7)({ffmsg::EventLog, "dropped"});

  auto ch = std::make_shared<LogRecordChannel>();
  auto log = ProcessLog(ch, 7);
  for (int i = 0; i < 100; i++) log({ffmsg::EventLog, "line " + std::to_string(i)});
  EXPECT_TRUE(ch->Full());
  // A producer on a loop goes on past the capacity: nothing is dropped.
  log({ffmsg::EventEnded, "101st"});
  EXPECT_EQ(ch->Size(), 101u);
  // A producer outside the loops waits for room.
  std::atomic<bool> put{false};
  std::thread producer = testutil::BlockedThread(
      [&] {
        ch->Put({0, 8, "waited", 0, base::Time::Now()});
      },
      put);
  EXPECT_FALSE(put.load());
  auto first = ch->Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Message, "line 0");
  EXPECT_EQ(first->SourceId, 7);
  EXPECT_EQ(first->Id, 0);
  ASSERT_TRUE(ch->Take());  // 99 left: room for the waiting producer
  producer.join();
  EXPECT_TRUE(put.load());
  EXPECT_EQ(ch->Size(), 100u);
}

// Lines are stamped on the stream's clock, not on the system's: a driven
// clock far from the present stamps its own wall time, and moves the stamp
// as it moves.
TEST(FflogTest, TheProcessLogStampsLinesOnItsClock) {
  auto start = base::SysTime(std::chrono::sys_days(std::chrono::year(2001) / 2 / 3));
  auto clock = std::make_shared<testutil::DrivenClock>(start);
  auto ch = std::make_shared<LogRecordChannel>();
  auto log = ProcessLog(ch, 7, clock);
  log({ffmsg::EventLog, "first"});
  clock->Advance(90min);
  log({ffmsg::EventLog, "second"});
  auto first = ch->Take();
  auto second = ch->Take();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Timestamp.Utc(), start);
  EXPECT_EQ(second->Timestamp.Utc(), start + 90min);
}

TEST(FflogTest, HeldBackProducersAreWokenOnceThereIsRoom) {
  LogRecordChannel ch(4);
  auto rec = [] { return LogRecord{0, 1, "x", 0, base::Time::Now()}; };
  std::atomic<int> woken{0};
  ch.WhenRoom([&] { woken++; });  // room now: at once
  EXPECT_EQ(woken.load(), 1);
  EXPECT_FALSE(ch.Offer(rec()));
  EXPECT_FALSE(ch.Offer(rec()));
  EXPECT_FALSE(ch.Offer(rec()));
  EXPECT_TRUE(ch.Offer(rec()));  // the fourth fills it
  ch.WhenRoom([&] { woken++; });
  ch.WhenRoom([&] { woken++; });
  EXPECT_EQ(woken.load(), 1);
  // A batch take frees everything and wakes each waiter once.
  EXPECT_EQ(ch.TakeBatch(std::chrono::steady_clock::now()).size(), 4u);
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(ch.TakeBatch(std::chrono::steady_clock::now()).size(), 0u);
  EXPECT_EQ(woken.load(), 3);
  // Closing wakes a held-back producer too; later records are dropped.
  for (int i = 0; i < 4; i++) ch.Offer(rec());
  ch.WhenRoom([&] { woken++; });
  ch.Close();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_FALSE(ch.Offer(rec()));
  EXPECT_FALSE(ch.Full());
}

TEST(FflogTest, LongLinesFillTheChannelByTheirBytes) {
  LogRecordChannel ch(100, 1000);
  auto rec = [](size_t n) { return LogRecord{0, 1, std::string(n, 'x'), 0, base::Time::Now()}; };
  std::atomic<int> woken{0};
  EXPECT_FALSE(ch.Offer(rec(600)));
  EXPECT_FALSE(ch.Full());
  EXPECT_TRUE(ch.Offer(rec(400)));  // 1000 bytes in two records: full
  EXPECT_TRUE(ch.Full());
  ch.WhenRoom([&] { woken++; });
  EXPECT_EQ(woken.load(), 0);
  // A reader is woken at once by a channel full of bytes, not at its deadline.
  auto start = std::chrono::steady_clock::now();
  auto taken = ch.TakeBatch(start + 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(woken.load(), 1);
  EXPECT_FALSE(ch.Full());
  // A record bigger than the whole capacity is still taken (nothing is
  // dropped), and a waiting Put goes in once it has been read.
  EXPECT_TRUE(ch.Offer(rec(5000)));
  std::atomic<bool> put{false};
  std::thread producer = testutil::BlockedThread([&] { ch.Put(rec(10)); }, put);
  EXPECT_FALSE(put.load());
  auto big = ch.Take();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Message.size(), 5000u);
  producer.join();
  EXPECT_EQ(ch.Size(), 1u);
}

// A stream loop's gathered records count as part of the channel (a held
// pipe holds after the same line as without gathering), enter it in order
// and under one lock when a batch waits, when the producer waits for room
// or when the gathering ends, and are dropped once the channel is closed.
TEST(FflogTest, AGatheringThreadHandsItsRecordsOnTogether) {
  auto rec = [](std::string m) { return LogRecord{0, 1, std::move(m), 0, base::Time::Now()}; };
  auto messages = [](const std::vector<LogRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Message);
    return out;
  };
  {
    LogRecordChannel ch(4);
    EXPECT_FALSE(ch.Offer(rec("direct")));  // before the gathering: at once
    ASSERT_TRUE(ch.Gather());
    EXPECT_FALSE(ch.Gather());  // one gathering a thread
    EXPECT_FALSE(ch.Offer(rec("a")));
    EXPECT_FALSE(ch.Offer(rec("b")));
    EXPECT_EQ(ch.Size(), 1u);
    EXPECT_TRUE(ch.Offer(rec("c")));  // the fourth fills it, gathered or not
    EXPECT_TRUE(ch.Full());
    // Another thread's records go in at once, beside this one's (which it
    // does not count: they are not in the channel yet).
    std::thread([&] { EXPECT_FALSE(ch.Offer(rec("other"))); }).join();
    EXPECT_EQ(ch.Size(), 2u);
    // A producer waiting for room hands its records on first: the room it
    // waits for comes once the reader has taken them.
    std::atomic<int> woken{0};
    ch.WhenRoom([&] { woken++; });
    EXPECT_EQ(ch.Size(), 5u);
    EXPECT_EQ(woken.load(), 0);
    EXPECT_EQ(messages(ch.TakeBatch(std::chrono::steady_clock::now())),
              (std::vector<std::string>{"direct", "other", "a", "b", "c"}));
    EXPECT_EQ(woken.load(), 1);
    // Still gathering until the end: then what is left goes in, and later
    // records go in at once.
    EXPECT_FALSE(ch.Offer(rec("d")));
    EXPECT_EQ(ch.Size(), 0u);
    ch.FlushGathered();
    EXPECT_EQ(ch.Size(), 1u);
    EXPECT_FALSE(ch.Offer(rec("e")));
    EXPECT_EQ(ch.Size(), 2u);
  }
  {
    // A batch's worth enters by itself, and wakes a batch reader.
    LogRecordChannel ch;
    ASSERT_TRUE(ch.Gather());
    for (size_t i = 1; i < LogRecordChannel::kBatchWake; i++) ch.Offer(rec("x"));
    EXPECT_EQ(ch.Size(), 0u);
    ch.Offer(rec("x"));
    EXPECT_EQ(ch.Size(), LogRecordChannel::kBatchWake);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ch.TakeBatch(start + 60s).size(), LogRecordChannel::kBatchWake);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // Closed meanwhile: the gathered records are dropped with the rest.
    ch.Offer(rec("late"));
    ch.Close();
    ch.FlushGathered();
    EXPECT_EQ(ch.Size(), 0u);
  }
  {
    // A channel that goes while this thread gathers for it takes the
    // gathering with it: the thread gathers for the next one.
    auto first = std::make_unique<LogRecordChannel>();
    ASSERT_TRUE(first->Gather());
    first->Offer(rec("lost with its channel"));
    first.reset();
    LogRecordChannel next;
    ASSERT_TRUE(next.Gather());
    next.Offer(rec("kept"));
    next.FlushGathered();
    EXPECT_EQ(messages(next.TakeBatch(std::chrono::steady_clock::now())),
              (std::vector<std::string>{"kept"}));
  }
}

// Records leave in the order they came, whichever way each came in (one
// at a time, or a gathered batch entering an empty or a part-taken queue)
// and whichever way each is taken (one, or all at once after some were
// taken one by one), over many more records than the channel holds.
TEST(FflogTest, RecordsLeaveInTheOrderTheyCameWhateverWayTheyGo) {
  LogRecordChannel ch(1000);
  int sent = 0, next = 0;
  auto offer = [&] { ch.Offer({0, 1, std::to_string(sent++), 0, base::Time::Now()}); };
  auto expect = [&](const LogRecord& r) { ASSERT_EQ(r.Message, std::to_string(next++)); };
  auto take = [&](int n) {
    for (int i = 0; i < n; i++) {
      auto r = ch.TryTake();
      ASSERT_TRUE(r);
      expect(*r);
    }
  };
  auto take_all = [&] {
    for (const auto& r : ch.TakeBatch(std::chrono::steady_clock::now())) expect(r);
  };
  auto gather = [&](int n) {
    ASSERT_TRUE(ch.Gather());
    for (int i = 0; i < n; i++) offer();
    ch.FlushGathered();
  };
  for (int round = 0; round < 200; round++) {
    for (int i = 0; i < 5; i++) offer();
    take(3);     // part-taken
    gather(40);  // a batch (and a hand-on at its kBatchWake) behind a part-taken queue
    take(30);    // one by one, past where the front is let go
    take_all();  // the rest at once, from a part-taken queue
    gather(10);  // a batch into the empty queue
    take(1);
    for (int i = 0; i < 3; i++) offer();
    take_all();
  }
  EXPECT_EQ(next, sent);
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_FALSE(ch.TryTake());
}

TEST(FflogTest, RecordJson) {
  // 12:00:00.5 local time in a zone two hours east of UTC.
  auto utc = base::SysTime(std::chrono::sys_days(std::chrono::year(2026) / 8 / 19) + 10h + 500ms);
  LogRecord r{0, 3, "a<b", ffmsg::EventStarted, base::Time(utc, 7200)};
  EXPECT_EQ(
      base::ToJson(r),
      R"({"id":0,"source_id":3,"message":"a\u003cb","event":1,"timestamp":"2026-08-19T12:00:00.5+02:00"})");
}

}  // namespace
}  // namespace ffrule::fflog

namespace {

TEST(LogRecordChannelBatch, WakesAtABatchOrTheDeadline) {
  using namespace std::chrono_literals;
  ffrule::fflog::LogRecordChannel ch;
  for (int i = 0; i < 5; i++) ch.Put({0, 1, std::to_string(i), 0, base::Time::Now()});
  // A few records do not wake the reader: it takes them at its deadline.
  auto start = std::chrono::steady_clock::now();
  auto few = ch.TakeBatch(start + 200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  ASSERT_EQ(few.size(), 5u);
  EXPECT_EQ(few.front().Message, "0");
  EXPECT_EQ(few.back().Message, "4");
  // A full batch wakes it at once, from another thread.
  std::thread producer([&] {
    for (size_t i = 0; i < ffrule::fflog::LogRecordChannel::kBatchWake; i++)
      ch.Put({0, 1, "x", 0, base::Time::Now()});
  });
  start = std::chrono::steady_clock::now();
  auto many = ch.TakeBatch(start + 60s);
  producer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_GE(many.size(), 1u);
  EXPECT_TRUE(ch.TakeBatch(std::chrono::steady_clock::now()).size() + many.size() ==
              ffrule::fflog::LogRecordChannel::kBatchWake);
}

// On a clock driven by hand the reader's deadline is the clock's: it waits
// while time stands still, and ends when the clock passes the deadline, a
// batch is in or the channel closes, whichever comes first.
TEST(LogRecordChannelBatch, OnADrivenClockTheDeadlineIsTheClocks) {
  using namespace std::chrono_literals;
  using Channel = ffrule::fflog::LogRecordChannel;
  enum class End { kDeadline, kBatch, kClose };
  for (End end : {End::kDeadline, End::kBatch, End::kClose}) {
    SCOPED_TRACE(static_cast<int>(end));
    testutil::DrivenClock clock;
    Channel ch;
    ch.Put({0, 1, "first", 0, base::Time::Now()});
    std::atomic<bool> returned{false};
    std::vector<ffrule::fflog::LogRecord> got;
    std::thread reader([&] {
      got = ch.TakeBatch(clock.Now() + 1h, &clock);
      returned = true;
    });
    ASSERT_TRUE(testutil::Eventually([&] { return clock.Waiting() == 1; }, 20s));
    // Time short of the deadline wakes it to look, and it waits on.
    clock.Advance(59min);
    ASSERT_TRUE(testutil::Eventually([&] { return clock.Waiting() == 1; }, 20s));
    EXPECT_FALSE(returned.load());
    size_t want = 1;
    switch (end) {
      case End::kDeadline:
        clock.Advance(1min);
        break;
      case End::kBatch:
        for (size_t i = 1; i < Channel::kBatchWake; i++) ch.Put({0, 1, "x", 0, base::Time::Now()});
        want = Channel::kBatchWake;
        break;
      case End::kClose:
        ch.Close();
        break;
    }
    ASSERT_TRUE(testutil::Eventually([&] { return returned.load(); }, 20s));
    reader.join();
    EXPECT_EQ(clock.Waiting(), 0u);
    ASSERT_EQ(got.size(), want);
    EXPECT_EQ(got.front().Message, "first");
  }
}

// A reader with nothing to do sleeps until a record comes, the deadline
// passes or the channel closes. The record's coming is stamped on the
// reader's clock when it comes, so moving the clock before the reader has
// woken does not move the time it measures from.
TEST(LogRecordChannelBatch, AnEmptyChannelsReaderSleepsUntilARecordComes) {
  using namespace std::chrono_literals;
  using Clock = base::Clock;
  enum class End { kRecord, kDeadline, kClose };
  for (End end : {End::kRecord, End::kDeadline, End::kClose}) {
    SCOPED_TRACE(static_cast<int>(end));
    testutil::DrivenClock clock;
    ffrule::fflog::LogRecordChannel ch;
    const Clock::TimePoint start = clock.Now();
    std::atomic<bool> returned{false};
    std::optional<Clock::TimePoint> came;
    std::thread reader([&] {
      came = ch.WaitForRecord(end == End::kDeadline ? start + 1h : Clock::TimePoint::max(), clock);
      returned = true;
    });
    ASSERT_TRUE(testutil::Eventually([&] { return clock.Waiting() == 1; }, 20s));
    clock.Advance(59min);
    ASSERT_TRUE(testutil::Eventually([&] { return clock.Waiting() == 1; }, 20s));
    EXPECT_FALSE(returned.load());
    switch (end) {
      case End::kRecord:
        ch.Put({0, 1, "first", 0, base::Time::Now()});
        clock.Advance(1h);  // before or after the reader wakes
        break;
      case End::kDeadline:
        clock.Advance(1min);
        break;
      case End::kClose:
        ch.Close();
        break;
    }
    ASSERT_TRUE(testutil::Eventually([&] { return returned.load(); }, 20s));
    reader.join();
    EXPECT_EQ(clock.Waiting(), 0u);
    if (end == End::kRecord) {
      ASSERT_TRUE(came.has_value());
      EXPECT_EQ(*came, start + 59min);
      EXPECT_EQ(ch.Size(), 1u);  // it is left for the batch
      // A record that waits already returns at once, at the present.
      EXPECT_EQ(ch.WaitForRecord(Clock::TimePoint::max(), clock), clock.Now());
    } else {
      EXPECT_FALSE(came.has_value());
    }
  }
}
}  // namespace
