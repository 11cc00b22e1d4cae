/*
 * Checks the JSON text of a server state log page: absent data becomes null, and times keep their
 * offset and any fraction of a second.
 */
#include "morvo_claster/api_client/server_state_log.h"

#include <gtest/gtest.h>

namespace morvo_claster::api_client {
namespace {

TEST(ServerStateLogPage, JsonWritesAbsentDataAsNullAndRowsInOrder) {
  auto up = base::Time::ParseRfc3339("2025-03-14T08:00:00+01:00").value;
  auto down = base::Time::ParseRfc3339("2025-03-14T09:30:05.25+01:00").value;
  // The meta values are positional: {2, 1, 4} fills page, per_page and total in that order.
  struct Case {
    ServerStateLogPage page;
    const char* want;
  } cases[] = {
      {{std::nullopt, {1, 10, 0}}, R"({"data":null,"meta":{"page":1,"per_page":10,"total":0}})"},
      {{std::vector<ServerStateLog>{{3, up, down}}, {2, 1, 4}},
       R"({"data":[{"id":3,"uptime":"2025-03-14T08:00:00+01:00","downtime":"2025-03-14T09:30:05.25+01:00"}],)"
       R"("meta":{"page":2,"per_page":1,"total":4}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ToJson(c.page), c.want);
}

}  // namespace
}  // namespace morvo_claster::api_client
