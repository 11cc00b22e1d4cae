// Cron expressions and their run times: the five fields (minute, hour, day of
// month, month, day of week), the "@" descriptors and "@every <duration>",
// optionally led by "CRON_TZ=<zone> " or "TZ=<zone> ". A Schedule is an
// immutable value: safe to copy, share and call from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace date {
class time_zone;
}

namespace ffrule::ffprocess::planner {

// When a planned job is due. Five-field schedules are read in wall-clock time
// of their zone, whole minutes only:
// - a wall time skipped by a spring-forward gap does not run that day, except
//   for jobs whose hour field starts with "*" (every hour, "*/n"): for them the
//   skipped times collapse into one run at the first instant after the gap, so
//   an hourly job is not lost;
// - a wall time that the fall-back repeats runs once, at its first occurrence.
// "@every" schedules run at a fixed interval of real time instead.
class Schedule {
 public:
  Schedule() = default;  // a schedule that never runs

  // The first run strictly after `after`, shown in the schedule's zone; the
  // zero time when no run falls within five years (such as the 30th of
  // February). "@every d" answers `after` (whole seconds) plus d.
  base::Time Next(base::Time after) const;

  // The expression as given to Parse.
  const std::string& Text() const { return text_; }
  // The zone the expression is read in; null for a default Schedule.
  const date::time_zone* Zone() const { return zone_; }

 private:
  friend base::Result<Schedule> Parse(std::string_view text, const date::time_zone* local);

  base::Time InZone(base::SysTime t) const;

  std::string text_;
  const date::time_zone* zone_ = nullptr;
  // The five fields as bit sets: bit v is set when value v matches. Day of
  // week counts 0 (Sunday) to 6.
  uint64_t minutes_ = 0;
  uint64_t hours_ = 0;
  uint64_t days_of_month_ = 0;
  uint64_t months_ = 0;
  uint64_t days_of_week_ = 0;
  // Whether a field starts with "*" (or "?"): a day matches when both day
  // fields match, or when both are restricted and either matches.
  bool dom_star_ = false;
  bool dow_star_ = false;
  bool hour_star_ = false;
  // The interval of "@every"; zero for the five-field form.
  base::Nanos every_{0};
};

// Parses a cron expression read in `local` when it names no zone itself. The
// error reads "failed to parse cron expression "<text>": <problem>".
base::Result<Schedule> Parse(std::string_view text, const date::time_zone* local);

// Parses a cron expression read in the local zone when it names no zone.
base::Result<Schedule> Parse(std::string_view text);

// The local zone: the zone named by the TZ variable, else the system's, else
// UTC; read once, on the first call. Null only without a zone database.
const date::time_zone* LocalZone();

}  // namespace ffrule::ffprocess::planner
