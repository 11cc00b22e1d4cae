// Answers whose size the caller chooses, over loopback through the real
// server: the log route's large answers are written as their rows are read
// and must carry exactly the bytes of the answer made whole in memory, and
// a session's report keeps only what it shows however many rows it has.
// Log clears run on a lane of their own and hold no thread of these routes.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <latch>
#include <thread>

#include "../loopback_client.h"
#include "database/database.h"
#include "models/process_reports/process_reports.h"
#include "route_env.h"
#include "transport/server.h"

namespace transport::rest {
namespace {

using transport::testing::Answer;
using transport::testing::LoopbackClient;

class StreamedAnswersTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    server_ = std::make_unique<testing::LoopbackServer>(*root_);
    ASSERT_FALSE(server_->Listen());
  }
  void TearDown() override {
    server_.reset();
    RouteTest::TearDown();
  }

  // Stores `n` lines of `source` made by `message(i)`, a second apart.
  template <typename Fn>
  void AddLines(int64_t source, int n, Fn message) {
    std::vector<database::LogRecord> batch;
    auto t0 = base::Time::Now();
    for (int i = 0; i < n; i++) {
      database::LogRecord r;
      r.SourceId = source;
      r.Message = message(i);
      r.Timestamp = base::Time::Utc(t0.Utc() + std::chrono::seconds(i));
      batch.push_back(std::move(r));
    }
    ASSERT_FALSE(Db().AddLogs(batch));
  }
  // The log answer as it is made whole in memory: the rows of the same
  // query, encoded as one list.
  std::string Whole(int64_t source, int len, const std::string& filter) {
    auto [lines, err] = Db().SelectLogById(source, len, filter, std::nullopt, std::nullopt);
    EXPECT_FALSE(err);
    if (lines.empty()) return "null\n";
    std::string out;
    {
      base::JsonWriter w(out);
      w.BeginArray();
      for (const auto& l : lines) l.WriteJson(w);
      w.EndArray();
    }
    return out + "\n";
  }
  std::vector<std::string> Auth() { return {"Authorization: " + bearer_}; }

  std::unique_ptr<testing::LoopbackServer> server_;
};

TEST_F(StreamedAnswersTest, LogAnswersHaveTheBytesOfTheWholeAnswer) {
  // Long enough lines that the larger answers span many pieces.
  AddLines(1, 3000, [](int i) { return "frame=" + std::to_string(i) + std::string(200, 'x'); });
  AddLines(2, 40, [](int i) {
    static const char* kOdd[] = {
        "<b>&amp;</b> \"quoted\" back\\slash\ttab",
        "line\nbreak and \r return",
        "separators \u2028 and \u2029",
        "invalid \xff\xfe utf-8 \xc3",
        "emoji \xF0\x9F\x98\x80 and \xd0\xba\xd0\xb8\xd1\x80",
        "control \x01\x1f end",
        "",
    };
    return std::string(kOdd[i % 7]) + " #" + std::to_string(i);
  });
  struct Case {
    const char* name;
    int64_t source;
    int len;
    std::string body;
    std::string filter;  // the same filter, as the query takes it
  } cases[] = {
      {"every line", 1, -1, "{}", ""},
      {"more than there are", 1, 100000, "{}", ""},
      {"fewer than there are", 1, 2500, "{}", ""},
      {"another negative count", 1, -7, "{}", ""},
      {"the largest answer made whole", 1, 1000, "{}", ""},
      {"a filter", 1, -1, R"({"filter":"frame=1"})", "frame=1"},
      {"a filter matching nothing", 1, -1, R"({"filter":"nothing like it"})", "nothing like it"},
      {"a stream without lines", 99, -1, "{}", ""},
      {"texts that need escapes", 2, -1, "{}", ""},
  };
  // One connection for all: each answer must end exactly where it said.
  LoopbackClient c(server_->Port());
  ASSERT_TRUE(c.Connected());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string target =
        "/api/processes/" + std::to_string(k.source) + "/log/" + std::to_string(k.len);
    ASSERT_TRUE(c.Send("POST", target, Auth(), k.body));
    Answer a = c.Read();
    EXPECT_EQ(a.status, 201);
    EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << a.head;
    std::string want = Whole(k.source, k.len, k.filter);
    // Rows read one at a time have no length beforehand: they come in
    // chunks. An answer made whole, or null, says its length.
    bool streamed = (k.len < 0 || k.len > 1000) && want != "null\n";
    if (streamed) {
      EXPECT_NE(a.head.find("Transfer-Encoding: chunked"), std::string::npos) << a.head;
      EXPECT_EQ(a.head.find("Content-Length"), std::string::npos) << a.head;
    } else {
      EXPECT_NE(a.head.find("Content-Length: " + std::to_string(a.body.size())), std::string::npos)
          << a.head;
    }
    EXPECT_EQ(a.body.size(), want.size());
    EXPECT_TRUE(a.body == want);
  }
}

TEST_F(StreamedAnswersTest, LinesStoredWhileAnAnswerIsWrittenAreNotInIt) {
  AddLines(3, 5000, [](int i) { return "old " + std::to_string(i) + std::string(500, 'o'); });
  std::string before = Whole(3, -1, "");
  LoopbackClient c(server_->Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("POST", "/api/processes/3/log/-1", Auth(), "{}"));
  // Stored while the answer (2.5 MB) is measured and written: the answer
  // still holds the rows of its first reading.
  AddLines(3, 100, [](int i) { return "new " + std::to_string(i); });
  Answer a = c.Read();
  EXPECT_EQ(a.status, 201);
  std::string after = Whole(3, -1, "");
  EXPECT_TRUE(a.body == before || a.body == after) << a.body.size();
}

TEST_F(StreamedAnswersTest, AReportShowsItsFirstLinesAndItsLastTime) {
  auto [event, err] = Db().AddStreamEvent(4, 2, base::Time::Now());
  ASSERT_FALSE(err);
  auto t0 = base::Time::Now();
  std::vector<database::Report> rows;
  // Stored out of time order: the report orders them by time.
  for (int i = 0; i < 250; i++) {
    int at = (i * 37) % 250;
    rows.push_back({0, event, "report line " + std::to_string(at) + " \u2028<&>",
                    base::Time::Utc(t0.Utc() + std::chrono::seconds(at))});
  }
  ASSERT_FALSE(Db().InsertReports(rows));
  // The report as it was made from every row in memory.
  auto [all, gerr] = Db().GetReports(event);
  ASSERT_FALSE(gerr);
  ASSERT_EQ(all.size(), 250u);
  models::process_reports::Report want;
  want.ID = all.front().ID;
  want.TimeStampStart = all.front().Timestamp;
  want.TimeStampEnd = all.back().Timestamp;
  want.Lines = models::process_reports::MakeReportLines(all);

  LoopbackClient c(server_->Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("GET", "/api/processes/" + std::to_string(event) + "/reports", Auth()));
  Answer a = c.Read();
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, base::ToJson(want) + "\n");
  EXPECT_EQ(want.Lines.size(), 100u);
}

// The long lane is one thread, held by other long work (a retention run)
// while the clears come.
class LongStorageTest : public StreamedAnswersTest {
 protected:
  void SetUp() override {
    long_storage_ = [this](std::function<void()> work) {
      boost::asio::post(long_pool_, std::move(work));
    };
    StreamedAnswersTest::SetUp();
  }
  void TearDown() override {
    Release();
    long_pool_.join();
    StreamedAnswersTest::TearDown();
  }
  void Release() {
    if (!released_.exchange(true)) gate_.count_down();
  }

  boost::asio::thread_pool long_pool_{1};
  std::latch gate_{1};
  std::atomic<bool> released_{false};
};

TEST_F(LongStorageTest, LogClearsWaitOnTheirLaneHoldingNoThreadOfTheRoutes) {
  AddLines(5, 50, [](int i) { return "to clear " + std::to_string(i); });
  AddLines(6, 50, [](int i) { return "to keep " + std::to_string(i); });
  boost::asio::post(long_pool_, [this] { gate_.wait(); });
  // More clears than the routes' pool has threads.
  std::vector<std::future<Answer>> clears;
  for (int i = 0; i < 3; i++) {
    clears.push_back(std::async(std::launch::async, [&] {
      return transport::testing::Http(server_->Port(), "DELETE", "/api/processes/5/log", Auth());
    }));
  }
  auto read = std::async(std::launch::async, [&] {
    return transport::testing::Http(server_->Port(), "POST", "/api/processes/6/log/-1", Auth(),
                                    "{}");
  });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a log read waits behind the clears";
  EXPECT_EQ(read.get().body, Whole(6, -1, ""));
  for (auto& c : clears)
    EXPECT_EQ(c.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  Release();
  for (auto& c : clears) EXPECT_EQ(c.get().status, 204);
  EXPECT_EQ(Whole(5, -1, ""), "null\n");
  EXPECT_NE(Whole(6, -1, ""), "null\n");
}

}  // namespace
}  // namespace transport::rest
