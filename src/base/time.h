// The program's time value: an instant together with the UTC offset (and
// zone abbreviation) it is shown in. JSON carries it as RFC 3339, the database
// as "2006-01-02 15:04:05.999999999-07:00". Value type; thread-safe.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Clock;

using SysClock = std::chrono::system_clock;
using Nanos = std::chrono::nanoseconds;
using SysTime = std::chrono::sys_time<Nanos>;

class Time {
 public:
  Time() = default;  // the zero time (the Unix epoch; IsZero)
  Time(SysTime utc, int32_t offset_seconds, std::string zone = "")
      : utc_(utc), offset_(offset_seconds), zone_(std::move(zone)) {}

  // The current time in the local zone, on the service's clock or on `clock`.
  static Time Now();
  static Time Now(const Clock& clock);
  // `t` shown in the local zone.
  static Time Local(SysTime t);
  // `t` shown in UTC.
  static Time Utc(SysTime t) { return Time(t, 0, "UTC"); }

  SysTime Utc() const { return utc_; }
  int32_t Offset() const { return offset_; }
  const std::string& Zone() const { return zone_; }
  bool IsZero() const { return utc_ == SysTime{}; }
  int64_t UnixSeconds() const;

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for
  // UTC: 2026-08-19T18:36:11.042+02:00.
  std::string Rfc3339() const;
  // The database text: 2026-08-19 18:36:11.042+02:00 (fraction only when not
  // zero). Texts of one offset sort as their times do.
  std::string DbText() const;
  // Room for any text of DbText or Rfc3339.
  static constexpr size_t kTextRoom = 48;
  // The database text written into `out`, without an allocation; the view
  // is of `out`.
  std::string_view DbText(char (&out)[kTextRoom]) const;
  // 2026-08-19 18:36:11.042 +0200 CEST, the form shown in the console log.
  std::string ConsoleText() const;

  // Parses RFC 3339 ("T" or blank between date and time, "Z" or an offset).
  static Result<Time> ParseRfc3339(std::string_view s);
  // Parses the database text; also accepts RFC 3339.
  static Result<Time> ParseDbText(std::string_view s) { return ParseRfc3339(s); }

  friend bool operator==(const Time& a, const Time& b) { return a.utc_ == b.utc_; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.utc_ <=> b.utc_; }

 private:
  // The local wall-clock fields: "2026-08-19", "18:36:11" and the fraction
  // without trailing zeros (maybe empty).
  void Fields(std::string& date, std::string& clock, std::string& frac) const;
  // The date, `between`, the time of day, the fraction and the offset ("Z"
  // for UTC in RFC 3339).
  std::string Text(char between) const;
  // The same written into `out`; its length.
  size_t WriteText(char between, char* out) const;

  SysTime utc_{};
  int32_t offset_ = 0;
  std::string zone_;
};

}  // namespace base
