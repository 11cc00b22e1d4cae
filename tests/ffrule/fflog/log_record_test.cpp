#include "ffrule/fflog/log_record.h"

#include <gtest/gtest.h>

namespace ffrule::fflog {
namespace {

TEST(LogRecord, JsonHasItsFiveKeysInOrder) {
  auto [ts, err] = base::Time::ParseRfc3339("2025-03-14T12:00:00.5+02:00");
  ASSERT_FALSE(err);
  LogRecord r{0, 7, "frame=1 <ok> & done", 2, ts};
  EXPECT_EQ(base::ToJson(r),
            R"({"id":0,"source_id":7,"message":"frame=1 \u003cok\u003e \u0026 done","event":2,)"
            R"("timestamp":"2025-03-14T12:00:00.5+02:00"})");
}

}  // namespace
}  // namespace ffrule::fflog
