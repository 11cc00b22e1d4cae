#include "models/system/uptime.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "base/log.h"
#include "database/database.h"

namespace models::system {

namespace {

// Rows are read up to this many runs back.
constexpr int kUptimeRows = 1000000;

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
  std::sort(rows.begin(), rows.end(),
            [](const ServerStateLog& a, const ServerStateLog& b) { return a.Uptime < b.Uptime; });
  base::Nanos total = now.Utc() - rows.front().Uptime.Utc();
  base::Nanos up{0};
  for (const auto& r : rows) {
    up += (NeverSet(r.Downtime) ? now.Utc() : r.Downtime.Utc()) - r.Uptime.Utc();
  }
  double total_s = Seconds(total);
  if (total_s <= 0) return "100.00%";
  return fmt::format("{:.2f}%", Seconds(up) / total_s * 100);
}

SystemState::SystemState(database::Database& db, ChildServers* children, HostMetricsSampler metrics)
    : db_(db), children_(children), metrics_(std::move(metrics)) {}

base::Result<ServerStateLogPage> SystemState::GetServerState(int64_t server_id, int page,
                                                             int per_page) {
  if (server_id == 0) return db_.GetServerStateLog(page, per_page);
  if (!children_) return {{}, base::Error::New("server not found")};
  std::promise<base::Result<ServerStateLogPage>> got;
  auto answer = got.get_future();
  children_->GetServerStateLog(
      server_id, page, per_page,
      [&got](base::Result<ServerStateLogPage> r) { got.set_value(std::move(r)); });
  return answer.get();
}

base::Result<UptimePercet> SystemState::GetUptime() {
  UptimePercet result;
  if (children_) {
    std::promise<std::vector<UptimePercet>> got;
    auto answer = got.get_future();
    children_->GetNestedServersUptimes(
        [&got](std::vector<UptimePercet> trees) { got.set_value(std::move(trees)); });
    std::vector<UptimePercet> trees = answer.get();
    if (!trees.empty()) result.NestedServersUptime = std::move(trees);
  }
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

  auto [page, err] = GetServerState(0, 1, kUptimeRows);
  if (err) return {{}, base::Errorf("error getting server state: {}", err.Text())};
  result.Uptime = UptimeText(page.Data ? std::move(*page.Data) : std::vector<ServerStateLog>{},
                             base::Time::Now());
  return {std::move(result), {}};
}

base::Result<std::string> SystemState::Metrics() const {
  if (!metrics_) return {"", base::Error::New("host metrics are not available")};
  return metrics_();
}

}  // namespace models::system
