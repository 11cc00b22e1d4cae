// The process-metrics reader: one handle per process id, reading
// /proc/<pid>/stat. CPU percent is measured since the previous reading of
// the same handle (0 at the first). Not thread-safe: a stream's loop reads
// its child through one handle of its own.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace ffrule::ffprocess {

class ProcStats {
 public:
  // A handle for `pid`, its readings timed on `clock`; fails when no such
  // process exists.
  static base::Result<ProcStats> New(
      pid_t pid, std::shared_ptr<const base::Clock> clock = base::Clock::System());
  pid_t Pid() const { return pid_; }
  // Percent of one processor (user plus system) since the previous reading.
  base::Result<double> CPUPercent();
  // Resident and virtual memory in bytes.
  base::Error Memory(uint64_t& rss, uint64_t& vms) const;
  // Start time in milliseconds since the epoch.
  base::Result<int64_t> CreateTime() const;

  // The three readings above from one reading of the stat file, for a
  // status list that reads every running child: the start time is worked
  // out once per handle (a process's start never changes).
  struct Sample {
    double cpu = 0;
    uint64_t rss = 0;
    uint64_t vms = 0;
    int64_t created_ms = 0;
    base::Error created_err;  // the start time could not be worked out
  };
  base::Result<Sample> Take();

  // The fields read from a /proc/<pid>/stat text. Every count is 64 bits
  // wide whatever the platform's word: a 32-bit board's kernel reports
  // sizes and tick counts past 2^32.
  struct Stat {
    uint64_t ticks = 0;  // utime + stime
    uint64_t start = 0;  // ticks after boot
    uint64_t vsize = 0;  // bytes
    int64_t rss_pages = 0;
  };
  // The fields of one /proc/<pid>/stat line; an error when it is cut short
  // or a field is not a number.
  static base::Result<Stat> ParseStat(std::string_view line);

 private:
  base::Result<Stat> Read() const;
  double CPUSince(const Stat& st);
  void MemoryOf(const Stat& st, uint64_t& rss, uint64_t& vms) const;
  base::Result<int64_t> CreatedOf(const Stat& st) const;

  pid_t pid_ = 0;
  std::shared_ptr<const base::Clock> clock_;
  uint64_t last_ticks_ = 0;
  base::Clock::TimePoint last_time_{};
  bool has_last_ = false;
  std::optional<int64_t> created_ms_;  // Take's start time, once worked out
};

}  // namespace ffrule::ffprocess
