/*
 * Turns the rows of the up/down log into an uptime percentage and serves it together with the
 * children's trees, log pages and host metrics. GetUptime waits for the children, then reads its
 * own rows through GetServerState with id 0 and hands them to UptimeText. The callbacks hold a
 * plain `this`, so the object must stay alive until outstanding calls have answered.
 */
#include "models/system/uptime.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "database/database.h"

namespace models::system {

namespace {

// Rows are read up to this many runs back.
constexpr int kUptimeRows = 1000000;

// Whole seconds and the rest are converted apart because a double holds integers exactly only up
// to 2^53, which in nanoseconds is about 104 days. 1,500,000,000 ns becomes 1 + 0.5.
double Seconds(base::Nanos d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// A downtime that was never written: the zero time of the clock or of the
// calendar (0001-01-01).
bool NeverSet(const base::Time& t) {
  constexpr int64_t kYearOne = -62135596800;
  return t.IsZero() || t.UnixSeconds() <= kYearOne;
}

}  // namespace

std::string UptimeText(std::vector<ServerStateLog> rows, const base::Time& now) {
  if (rows.empty()) return "100%";
  // Sorting serves only to put the earliest start in front, where the total begins; the sum below
  // does not depend on order.
  std::sort(rows.begin(), rows.end(),
            [](const ServerStateLog& a, const ServerStateLog& b) { return a.Uptime < b.Uptime; });
  base::Nanos total = now.Utc() - rows.front().Uptime.Utc();
  base::Nanos up{0};
  for (const auto& r : rows) {
    // With runs from 0 to 60 s and from 80 s with no downtime set, at now = 100 s: up is 60 + 20 =
    // 80, the total is 100, and the text is "80.00%".
    up += (NeverSet(r.Downtime) ? now.Utc() : r.Downtime.Utc()) - r.Uptime.Utc();
  }
  double total_s = Seconds(total);
  if (total_s <= 0) return "100.00%";
  return fmt::format("{:.2f}%", Seconds(up) / total_s * 100);
}

SystemState::SystemState(database::Database& db, ChildServers* children, RunBlocking blocking,
                         HostMetricsSampler metrics)
    : db_(db), children_(children), blocking_(std::move(blocking)), metrics_(std::move(metrics)) {}

void SystemState::GetServerState(int64_t server_id, int page, int per_page,
                                 Done<ServerStateLogPage> done) {
  if (server_id == 0) {
    blocking_([this, page, per_page, done = std::move(done)] {
      done(db_.GetServerStateLog(page, per_page));
    });
    return;
  }
  if (!children_) return done({{}, base::Error::New("server not found")});
  children_->GetServerStateLog(server_id, page, per_page, std::move(done));
}

void SystemState::GetUptime(Done<UptimePercet> done) {
  // The children first, side by side; this instance's share is computed
  // once they have all answered, so "now" is the moment of the answer.
  auto with_trees = [this, done = std::move(done)](std::vector<UptimePercet> trees) {
    UptimePercet result;
    if (!trees.empty()) result.NestedServersUptime = std::move(trees);
    base::log::Println(
        fmt::format("Getting uptime for server id {} and nested servers", result.ServerId));
    std::string nested = "[";
    if (result.NestedServersUptime) {
      for (size_t i = 0; i < result.NestedServersUptime->size(); i++) {
        if (i) nested += ' ';
        nested += base::ToJson((*result.NestedServersUptime)[i]);
      }
    }
    nested += ']';
    base::log::Println("Nested servers uptime: " + nested);

    GetServerState(
        0, 1, kUptimeRows,
        [result = std::move(result), done](base::Result<ServerStateLogPage> r) mutable {
          if (r.err) {
            return done({{}, base::Errorf("error getting server state: {}", r.err.Text())});
          }
          result.Uptime =
              UptimeText(r.value.Data ? std::move(*r.value.Data) : std::vector<ServerStateLog>{},
                         base::Time::Now());
          done({std::move(result), {}});
        });
  };
  // Without children the same continuation runs at once with an empty list, which leaves the
  // nested field unset.
  if (!children_) return with_trees({});
  children_->GetNestedServersUptimes(std::move(with_trees));
}

base::Result<std::string> SystemState::Metrics() const {
  if (!metrics_) return {"", base::Error::New("host metrics are not available")};
  return metrics_();
}

}  // namespace models::system
