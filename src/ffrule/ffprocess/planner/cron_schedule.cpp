/*
 * Turns a cron expression into one bit set per field, or into a fixed interval for "@every", and
 * computes the run that follows a given instant. Parsing strips an optional time zone prefix,
 * replaces a descriptor such as "@daily" by its five fields, and collects the bits of each field
 * element by element; errors come back as values that gain the field and the whole text on their
 * way up. The search then walks the zone's wall-clock time, skipping months, days and hours whose
 * bit is not set, and converts a matching minute to an instant. An empty time means there is no
 * run to plan.
 */
#include "ffrule/ffprocess/planner/cron_schedule.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>

#include "base/strings.h"

namespace ffrule::ffprocess::planner {

using namespace std::chrono_literals;
using std::chrono::floor;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

namespace {

// How far ahead Next looks before it gives up on an expression that matches
// no date (the 30th of February).
constexpr int kSearchYears = 5;

// The order carries the value: the index plus the field's names_base is the number, so "mar" is 2
// + 1 = 3 and "sun" is 0 + 0 = 0.
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

// One of the five fields: its name in error texts, its bounds, the upper end
// that "*" and "a/n" reach (day of week: 6, as 7 is only another name of
// Sunday), its names and whether "?" is allowed.
struct FieldSpec {
  std::string_view name;
  // `max` limits what may be written, star_max what an open end reaches. Values are used as bit
  // positions in a uint64_t, so none may exceed 63.
  unsigned min, max, star_max;
  const std::string_view* names;
  size_t names_count;
  unsigned names_base;
  bool question;
};

constexpr FieldSpec kMinute{"minute", 0, 59, 59, nullptr, 0, 0, false};
constexpr FieldSpec kHour{"hour", 0, 23, 23, nullptr, 0, 0, false};
constexpr FieldSpec kDayOfMonth{"day of month", 1, 31, 31, nullptr, 0, 0, true};
constexpr FieldSpec kMonth{"month", 1, 12, 12, kMonthNames.data(), kMonthNames.size(), 1, false};
constexpr FieldSpec kDayOfWeek{"day of week",        0, 7,   6, kWeekdayNames.data(),
                               kWeekdayNames.size(), 0, true};

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// False for an empty text. Callers need this next to from_chars, which stops at the first other
// character and would take "5x" as 5.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A number or a name of the field, checked against its bounds.
base::Result<unsigned> FieldValue(std::string_view token, const FieldSpec& spec) {
  unsigned v = 0;
  if (token.empty()) return {0, base::Errorf("missing number")};
  if (AllDigits(token)) {
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    // With digits only, the conversion can fail only because the number is too large for unsigned,
    // hence the message about the maximum.
    if (ec != std::errc() || p != token.data() + token.size()) {
      return {0, base::Errorf("{} is above the maximum {}", token, spec.max)};
    }
  } else {
    size_t i = 0;
    while (i < spec.names_count && !base::EqualFold(token, spec.names[i])) i++;
    if (i == spec.names_count) {
      if (spec.names_count == 0) return {0, base::Errorf("{:?} is not a number", token)};
      return {0, base::Errorf("unknown name {:?}", token)};
    }
    v = static_cast<unsigned>(i) + spec.names_base;
  }
  if (v < spec.min) return {0, base::Errorf("{} is below the minimum {}", v, spec.min)};
  if (v > spec.max) return {0, base::Errorf("{} is above the maximum {}", v, spec.max)};
  return {v, {}};
}

// One element of a list: "*", "?", "a", "a-b", each optionally with "/n".
base::Result<uint64_t> ParseElement(std::string_view elem, const FieldSpec& spec) {
  if (elem.empty()) return {0, base::Errorf("empty list element")};
  size_t slash = elem.find('/');
  // Without a slash the position is npos and the whole element is the range.
  std::string_view range = elem.substr(0, slash);
  std::optional<std::string_view> step_text;
  if (slash != std::string_view::npos) {
    step_text = elem.substr(slash + 1);
    if (step_text->find('/') != std::string_view::npos) {
      return {0, base::Errorf("too many slashes")};
    }
  }
  unsigned lo = 0, hi = 0;
  bool single = false;
  if (range == "*" || range == "?") {
    if (range == "?" && !spec.question) {
      return {0, base::Errorf("\"?\" is allowed only in the day fields")};
    }
    lo = spec.min;
    hi = spec.star_max;
  } else {
    size_t hyphen = range.find('-');
    auto [a, err] = FieldValue(range.substr(0, hyphen), spec);
    if (err) return {0, err};
    lo = hi = a;
    if (hyphen == std::string_view::npos) {
      single = true;
    } else {
      std::string_view rest = range.substr(hyphen + 1);
      if (rest.find('-') != std::string_view::npos) return {0, base::Errorf("too many hyphens")};
      auto [b, err2] = FieldValue(rest, spec);
      if (err2) return {0, err2};
      hi = b;
      // Ranges do not wrap around: "fri-sun" is 5 to 0 and is refused, while "fri-7" covers 5, 6
      // and 7.
      if (lo > hi) return {0, base::Errorf("range start {} is beyond its end {}", lo, hi)};
    }
  }
  unsigned step = 1;
  if (step_text) {
    auto [p, ec] = std::from_chars(step_text->data(), step_text->data() + step_text->size(), step);
    // A zero step would keep the loop below on the same value forever.
    if (!AllDigits(*step_text) || ec != std::errc() || step == 0) {
      return {0, base::Errorf("step must be a positive number")};
    }
    // "a/n" runs from a to the end of the field.
    if (single) hi = std::max(lo, spec.star_max);
  }
  // The "10/20" of a minute field gives 10, 30 and 50. For "7/2" in the day of week the max above
  // keeps the end at 7, so that day is still set rather than the range being empty.
  uint64_t bits = 0;
  for (unsigned v = lo; v <= hi; v += step) {
    bits |= uint64_t{1} << v;
    // Leaves before v + step can pass the end. A step near the top of unsigned would otherwise
    // wrap around to a small value and set bits outside the range.
    if (hi - v < step) break;
  }
  return {bits, {}};
}

// The elements are merged with "or", so duplicates and overlaps such as "1-5,3" do no harm. A
// leading, doubled or trailing comma yields an empty element, which is an error.
base::Result<uint64_t> ParseField(std::string_view field, const FieldSpec& spec) {
  uint64_t bits = 0;
  size_t start = 0;
  while (true) {
    size_t comma = field.find(',', start);
    std::string_view elem = field.substr(start, comma - start);
    auto [b, err] = ParseElement(elem, spec);
    if (err) return {0, base::Errorf("{} {:?}: {}", spec.name, elem, err)};
    bits |= b;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {bits, {}};
}

// A duration written as Go writes them: an optional sign, then one or more
// decimal numbers (fractions allowed) each with a unit of ns, us (µs), ms, s,
// m or h, such as "1h30m" or "1.5s"; "0" alone is zero.
base::Result<base::Nanos> ParseDuration(std::string_view text) {
  auto invalid = [&] {
    return base::Result<base::Nanos>{{}, base::Errorf("invalid duration {:?}", text)};
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "+0" and "-0" are zero as well; any other number needs a
  // unit.
  if (s == "0") return {base::Nanos{0}, {}};
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Checked before multiplying, so that whole * 10 plus a digit stays within kMax.
      if (whole > (kMax - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    bool had_whole = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      i++;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        had_frac = true;
        // At most 18 fraction digits are collected, which keeps frac well within 64 bits. For
        // "1.5s" frac is 5 and scale 10, so the fraction adds 5 * (1000000000 / 10) = 500000000
        // ns.
        if (scale < 1e18) {  // further digits are below a nanosecond
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!had_whole && !had_frac) return invalid();
    // The unit extends to the next digit or dot: "1h30m" is read as "h" after 1, then "m" after
    // 30. A blank inside becomes part of the unit and makes it unknown.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) {
      return {{}, base::Errorf("missing unit in duration {:?}", text)};
    }
    uint64_t per = 0;
    if (unit == "ns") {
      per = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      per = 1000;
    } else if (unit == "ms") {
      per = 1000000;
    } else if (unit == "s") {
      per = 1000000000;
    } else if (unit == "m") {
      per = 60ull * 1000000000;
    } else if (unit == "h") {
      per = 3600ull * 1000000000;
    } else {
      return {{}, base::Errorf("unknown unit {:?} in duration {:?}", unit, text)};
    }
    // Dividing first avoids an overflow in the product. The fraction adds at most about one unit,
    // which still fits in uint64_t, and the sum is then checked against what is left below kMax.
    if (whole > kMax / per) return invalid();
    uint64_t v = whole * per;
    if (had_frac)
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
    if (v > kMax - total) return invalid();
    total += v;
    s.remove_prefix(u);
  }
  // The total is at most the int64_t maximum, so both the conversion and the negation are within
  // range.
  int64_t n = static_cast<int64_t>(total);
  return {base::Nanos{negative ? -n : n}, {}};
}

// Tries the TZ variable, then the system's zone, then UTC. The result is null when all of them
// fail, which Parse reports unless the expression names its own zone.
const date::time_zone* FindLocalZone() {
  // The TZ variable wins, as it does for the C library's local time, so that
  // planned times and the times in logs agree.
  if (const char* tz = std::getenv("TZ")) {
    std::string_view name = tz;
    if (!name.empty() && name[0] == ':') name.remove_prefix(1);
    // A TZ that is set but empty, or only ":", means UTC; it does not fall through to the system's
    // zone.
    if (name.empty()) name = "Etc/UTC";
    if (size_t at = name.find("zoneinfo/"); name[0] == '/' && at != std::string_view::npos) {
      // A path is cut down to the zone's name: "/usr/share/zoneinfo/Europe/Berlin" becomes
      // "Europe/Berlin", 9 being the length of "zoneinfo/".
      name.remove_prefix(at + 9);
    }
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
      // A POSIX rule text or unknown name: use the system's zone instead.
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone("Etc/UTC");
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// The lookup runs once, on the first call, and the static makes that first call thread-safe. A
// later change of TZ has no effect on this process.
const date::time_zone* LocalZone() {
  static const date::time_zone* const zone = FindLocalZone();
  return zone;
}

base::Result<Schedule> Parse(std::string_view text) { return Parse(text, LocalZone()); }

base::Result<Schedule> Parse(std::string_view text, const date::time_zone* local) {
  auto fail = [&](const base::Error& why) {
    return base::Result<Schedule>{
        {}, base::Errorf("failed to parse cron expression {:?}: {}", text, why)};
  };
  Schedule s;
  s.text_ = std::string(text);
  s.zone_ = local;
  std::string_view rest = Trim(text);

  // At most one prefix is taken, because the loop ends after the first match. The zone named there
  // replaces `local`.
  for (std::string_view prefix : {"CRON_TZ=", "TZ="}) {
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    size_t blank = rest.find_first_of(" \t");
    std::string_view name = rest.substr(0, blank);
    if (blank == std::string_view::npos) {
      return fail(base::Errorf("missing fields after the time zone {:?}", name));
    }
    rest = Trim(rest.substr(blank));
    try {
      s.zone_ = date::locate_zone(name);
    } catch (const std::exception&) {
      return fail(base::Errorf("unknown time zone {:?}", name));
    }
    break;
  }
  // Checked only after the prefix, so a null `local` is no error when the expression brings its
  // own zone.
  if (s.zone_ == nullptr) return fail(base::Errorf("no time zone database"));

  if (rest.starts_with('@')) {
    size_t blank = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, blank);
    std::string_view arg = blank == std::string_view::npos ? "" : Trim(rest.substr(blank));
    if (word == "@every") {
      if (arg.empty()) return fail(base::Errorf("missing duration after \"@every\""));
      auto [d, err] = ParseDuration(arg);
      if (err) return fail(err);
      // Also refuses zero and negative durations. Next depends on this: a positive every_ marks an
      // interval schedule, and with at least one second the result is later than `after` even
      // though that is rounded down first.
      if (d < std::chrono::seconds(1)) {
        return fail(base::Errorf("interval {:?} is shorter than one second", arg));
      }
      s.every_ = d;
      return {s, {}};
    }
    static constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
        {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
        {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
        {"@hourly", "0 * * * *"},
    };
    std::string_view fields;
    for (const auto& [name, expansion] : kDescriptors) {
      if (word == name) fields = expansion;
    }
    // Descriptors are matched exactly, in lower case. A known one continues below as if its five
    // fields had been written out.
    if (fields.empty()) return fail(base::Errorf("unknown descriptor {:?}", word));
    if (!arg.empty()) return fail(base::Errorf("unexpected {:?} after {:?}", arg, word));
    rest = fields;
  }

  std::string_view field[5];
  size_t count = 0;
  while (!rest.empty()) {
    size_t blank = rest.find_first_of(" \t");
    // Counting goes on past five so that the error can give the real number, but only the first
    // five are stored.
    if (count < 5) field[count] = rest.substr(0, blank);
    count++;
    rest = blank == std::string_view::npos ? "" : Trim(rest.substr(blank));
  }
  if (count != 5) return fail(base::Errorf("expected exactly 5 fields, found {}", count));

  const FieldSpec* specs[5] = {&kMinute, &kHour, &kDayOfMonth, &kMonth, &kDayOfWeek};
  uint64_t* targets[5] = {&s.minutes_, &s.hours_, &s.days_of_month_, &s.months_, &s.days_of_week_};
  for (size_t i = 0; i < 5; i++) {
    auto [bits, err] = ParseField(field[i], *specs[i]);
    if (err) return fail(err);
    *targets[i] = bits;
  }
  // 7 is a second name of Sunday.
  if (s.days_of_week_ & (uint64_t{1} << 7)) {
    // Moves bit 7 to bit 0, the number c_encoding gives Sunday in Next: "5-7" ends up as bits 5, 6
    // and 0.
    s.days_of_week_ = (s.days_of_week_ & ~(uint64_t{1} << 7)) | 1;
  }
  auto star = [](std::string_view f) { return f[0] == '*' || f[0] == '?'; };
  s.dom_star_ = star(field[2]);
  s.dow_star_ = star(field[4]);
  s.hour_star_ = field[1][0] == '*';
  return {s, {}};
}

// Takes the offset and abbreviation in force at `t` itself, so a run after a clock change carries
// the new offset.
base::Time Schedule::InZone(base::SysTime t) const {
  date::sys_info info = zone_->get_info(floor<std::chrono::seconds>(t));
  return base::Time(t, static_cast<int32_t>(info.offset.count()), info.abbrev);
}

base::Time Schedule::Next(base::Time after) const {
  if (zone_ == nullptr) return {};
  // Counts from the whole second: 10:00:05.7 with "@every 90s" gives 10:01:35.
  if (every_ > base::Nanos{0}) return InZone(floor<std::chrono::seconds>(after.Utc()) + every_);

  auto has = [](uint64_t bits, unsigned v) { return (bits >> v) & 1; };
  // The search walks wall-clock time of the zone. It is kept in a sys_time
  // that means "these calendar fields", not an instant, so that the calendar
  // arithmetic knows nothing of offsets; each matching wall time is then
  // mapped to its instant.
  date::local_seconds after_wall = zone_->to_local(floor<std::chrono::seconds>(after.Utc()));
  // Starts at the next full minute: 10:15:00 and 10:15:59 both begin the search at 10:16, so the
  // minute of `after` is not matched again.
  sys_seconds wall{floor<std::chrono::minutes>(after_wall.time_since_epoch()) + 1min};
  std::chrono::year last = std::chrono::year_month_day{floor<std::chrono::days>(wall)}.year() +
                           std::chrono::years{kSearchYears};
  while (true) {
    sys_days day = floor<std::chrono::days>(wall);
    std::chrono::year_month_day ymd{day};
    if (ymd.year() > last) return {};
    if (!has(months_, static_cast<unsigned>(ymd.month()))) {
      // Jumps to midnight on the first of the next month, December rolling into the next year.
      // Like the other jumps, it goes back to the top so that the larger fields and the year limit
      // are tested again.
      wall = sys_days{std::chrono::year_month_day{ymd.year() / ymd.month() / 1} +
                      std::chrono::months{1}};
      continue;
    }
    bool dom = has(days_of_month_, static_cast<unsigned>(ymd.day()));
    bool dow = has(days_of_week_, std::chrono::weekday{day}.c_encoding());
    bool day_matches = (dom_star_ || dow_star_) ? (dom && dow) : (dom || dow);
    if (!day_matches) {
      wall = day + std::chrono::days{1};
      continue;
    }
    std::chrono::hh_mm_ss<std::chrono::seconds> hms{wall - day};
    auto hour = static_cast<unsigned>(hms.hours().count());
    if (!has(hours_, hour)) {
      // After hour 23 this is midnight of the next day, whose date is then checked afresh.
      wall = day + std::chrono::hours{hour + 1};
      continue;
    }
    if (!has(minutes_, static_cast<unsigned>(hms.minutes().count()))) {
      wall += 1min;
      continue;
    }
    date::local_seconds local{wall.time_since_epoch()};
    date::local_info info = zone_->get_info(local);
    std::optional<sys_seconds> run;
    switch (info.result) {
      case date::local_info::unique:
      case date::local_info::ambiguous:  // the first occurrence only
        // Wall time minus offset is the instant: 03:00 at +2 h is 01:00 UTC. When clocks go back,
        // `first` is the earlier of the two passes.
        run = sys_seconds{local.time_since_epoch()} - info.first.offset;
        break;
      case date::local_info::nonexistent:  // in a spring-forward gap
        // With a starred hour, a time inside the gap runs at the moment the gap ends: "30 * * * *"
        // due at a skipped 02:30 runs at 03:00. With a fixed hour, `run` stays empty and "30 2 * *
        // *" has no run that day.
        if (hour_star_) run = info.second.begin;
        break;
    }
    // If `after` lies in the second pass of a repeated hour, a match maps to the first pass and is
    // already over; the search then moves on until it finds a later instant.
    if (run && *run > after.Utc()) return InZone(*run);
    wall += 1min;
  }
}

}  // namespace ffrule::ffprocess::planner
