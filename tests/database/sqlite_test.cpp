/*
 * Feeds ParseStoredTime a table of texts and compares each result in RFC 3339 form, or with the
 * zero time where the text cannot be read.
 */
#include "database/sqlite.h"

#include <gtest/gtest.h>

namespace database {
namespace {

TEST(ParseStoredTime, ReadsEveryStoredForm) {
  struct Case {
    const char* text;
    const char* want;  // RFC 3339 of the result; "" for the zero time
  } cases[] = {
      {"2025-03-14 09:26:53.58+01:00", "2025-03-14T09:26:53.58+01:00"},
      {"2025-03-14T09:26:53.58+01:00", "2025-03-14T09:26:53.58+01:00"},
      {"2025-03-14 09:26:53-05:30", "2025-03-14T09:26:53-05:30"},
      {"2025-03-14 09:26:53.123456789", "2025-03-14T09:26:53.123456789Z"},
      {"2025-03-14 09:26:53", "2025-03-14T09:26:53Z"},
      {"2025-03-14T09:26:53Z", "2025-03-14T09:26:53Z"},
      {"2025-03-14 09:26", "2025-03-14T09:26:00Z"},
      {"2025-03-14", "2025-03-14T00:00:00Z"},
      {"", ""},
      {"yesterday", ""},
      {"2025-13-14 09:26:53", ""},
      {"2025-03-14 09:26:53+01", ""},
      {"1741940813", ""},
  };
  for (const auto& c : cases) {
    base::Time t = ParseStoredTime(c.text);
    // No error comes back for a bad text: month 13, an offset without minutes and bare digits all
    // give the zero time, just as the empty text does.
    if (*c.want == '\0') {
      EXPECT_TRUE(t.IsZero()) << c.text;
    } else {
      EXPECT_EQ(t.Rfc3339(), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace database
