/*
 * Stamps, prints and parses instants that carry the UTC offset they are shown in. Local takes the
 * offset from the system's zone rules, ParseRfc3339 from the text. The instant itself is held in
 * UTC: the writers add the offset before splitting it into date and clock fields, and the parser
 * subtracts it. WriteText fills a caller's buffer for the RFC 3339 and database forms, while
 * ConsoleText goes through Fields.
 */
#include "base/time.h"

#include <fmt/format.h>
#include <time.h>

#include <charconv>

#include "base/clock.h"

namespace base {

using namespace std::chrono;

Time Time::Local(SysTime t) {
  // Rounds down rather than toward zero, so half a second before 1970 belongs to second -1, not 0.
  time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  // localtime_r takes a process-wide lock; every output line is stamped with
  // the local time, so the offset of the current second is kept per thread
  // (offsets change only at whole seconds).
  struct Cached {
    time_t secs = -1;
    int32_t offset = 0;
    std::string zone;
  };
  thread_local Cached cache;
  if (cache.secs != secs) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    cache.secs = secs;
    cache.offset = static_cast<int32_t>(tm.tm_gmtoff);
    cache.zone = tm.tm_zone ? tm.tm_zone : "";
  }
  return Time(t, cache.offset, cache.zone);
}

Time Time::Now() { return Now(*Clock::System()); }

Time Time::Now(const Clock& clock) { return Local(clock.Wall()); }

int64_t Time::UnixSeconds() const { return floor<seconds>(utc_).time_since_epoch().count(); }

void Time::Fields(std::string& date, std::string& clock, std::string& frac) const {
  SysTime local = utc_ + seconds(offset_);
  // The floor keeps the time of day non-negative for dates before 1970 too, which the clock fields
  // rely on.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<Nanos> hms{local - day};
  date = fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  clock = fmt::format("{:02d}:{:02d}:{:02d}", hms.hours().count(), hms.minutes().count(),
                      hms.seconds().count());
  frac.clear();
  int64_t ns = hms.subseconds().count();
  if (ns != 0) {
    frac = fmt::format("{:09d}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  }
}

static std::string OffsetText(int32_t off, bool colon) {
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, so the divisions work on a positive number: -12600 gives 3 hours
  // and 30 minutes, written -0330 or -03:30.
  int a = off < 0 ? -off : off;
  return colon ? fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60)
               : fmt::format("{}{:02d}{:02d}", sign, a / 3600, a / 60 % 60);
}

namespace {

// Fills from the right and pads with zeros, returning the place after the last digit; `v` must be
// non-negative and fit in `width` digits.
char* Digits(char* p, int64_t v, int width) {
  for (int k = width - 1; k >= 0; k--, v /= 10) p[k] = static_cast<char>('0' + v % 10);
  return p + width;
}

}  // namespace

// Both texts are written without formatting calls: every stored and pushed
// line carries one.
std::string Time::Text(char between) const {
  char buf[kTextRoom];
  return std::string(buf, WriteText(between, buf));
}

// Writes no terminating zero and returns the length. With a four-digit year the longest text is 35
// characters: 19 for date and time, 10 for the fraction, 6 for the offset.
size_t Time::WriteText(char between, char* buf) const {
  SysTime local = utc_ + seconds(offset_);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<Nanos> hms{local - day};
  char* p = buf;
  p = Digits(p, static_cast<int>(ymd.year()), 4);
  *p++ = '-';
  p = Digits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = Digits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = between;
  p = Digits(p, hms.hours().count(), 2);
  *p++ = ':';
  p = Digits(p, hms.minutes().count(), 2);
  *p++ = ':';
  p = Digits(p, hms.seconds().count(), 2);
  if (int64_t ns = hms.subseconds().count(); ns != 0) {
    *p++ = '.';
    // Marks where the trimming of zeros stops; 120000000 ns is written as nine digits and cut back
    // to .12.
    char* frac = p;
    p = Digits(p, ns, 9);
    while (p > frac && p[-1] == '0') p--;
  }
  // Z belongs to the T form only; the database form writes +00:00 for a zero offset.
  if (offset_ == 0 && between == 'T') {
    *p++ = 'Z';
  } else {
    int32_t a = offset_ < 0 ? -offset_ : offset_;
    *p++ = offset_ < 0 ? '-' : '+';
    p = Digits(p, a / 3600, 2);
    *p++ = ':';
    p = Digits(p, a / 60 % 60, 2);
  }
  return static_cast<size_t>(p - buf);
}

std::string Time::Rfc3339() const { return Text('T'); }

std::string Time::DbText() const { return Text(' '); }

// The view points into `out`, so it is good only as long as that array lives and is not rewritten.
std::string_view Time::DbText(char (&out)[kTextRoom]) const {
  return std::string_view(out, WriteText(' ', out));
}

std::string Time::ConsoleText() const {
  std::string d, c, f;
  Fields(d, c, f);
  std::string out = d + " " + c;
  if (!f.empty()) out += "." + f;
  out += " " + OffsetText(offset_, false);
  if (!zone_.empty()) out += " " + zone_;
  return out;
}

namespace {

// Takes exactly `n` digits, so a sign or a blank fails, as does text that is too short; `out` is
// set only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<Time> Time::ParseRfc3339(std::string_view s) {
  auto bad = [&] {
    return Result<Time>{{}, Errorf("cannot parse {:?} as a time", std::string(s))};
  };
  int y, mo, d, h, mi, se;
  // The length test comes before the first direct index, so the separators can be read without
  // further bounds checks.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, se)) {
    return bad();
  }
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    pos++;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is cut, not rounded.
      if (n < 9) ns = ns * 10 + (s[pos] - '0'), n++;
      pos++;
    }
    if (n == 0) return bad();
    // Scales a short fraction up to nanoseconds: .5 leaves ns at 5 and n at 1, and eight rounds
    // make it 500000000.
    for (; n < 9; n++) ns *= 10;
  }
  int32_t off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return bad();
    }
    off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Refuses days the calendar lacks, such as 30 February, and a leap second written as :60.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  // These are the fields as written, still in the text's own offset; 12:00+02:00 has 7200 seconds
  // taken off below and is held as 10:00 UTC.
  SysTime local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + Nanos{ns};
  return {Time(local - seconds(off), off, off == 0 ? "UTC" : ""), {}};
}

}  // namespace base
