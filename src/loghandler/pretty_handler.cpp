/*
 * Turns a log record into one console line and hands it to a writer. Handle calls Format, which
 * puts together local time, level, message and attributes, and then writes the finished line under
 * the lock. Colour is a matter of the options alone: ColorWanted gives the answer for a
 * descriptor, but Format does not ask the terminal itself.
 */
#include "loghandler/pretty_handler.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <unordered_map>

#include "base/utf8.h"

namespace loghandler {

namespace {

constexpr int kMagenta = 35, kBlue = 34, kYellow = 33, kRed = 31, kCyan = 36, kBrightGreen = 92;

// The reset after the text keeps the colour from running into what follows.
void Colored(std::string& out, bool color, int code, std::string_view text) {
  if (color) {
    out += fmt::format("\x1b[{}m", code);
    out += text;
    out += "\x1b[0m";
  } else {
    out += text;
  }
}

// The level's name; levels between the named ones print as the nearest named
// level below with a signed offset (INFO+2, DEBUG-2) and get no colour.
std::string LevelName(int level, int& color) {
  struct Named {
    int level;
    const char* name;
    int color;
  };
  // Must stay in descending order: the offset search takes the first name below the level. Level 2
  // is not above 8 or 4 but is above 0, giving "INFO+2"; level 9 gives "ERROR+1".
  static const Named named[] = {
      {8, "ERROR", kRed}, {4, "WARN", kYellow}, {0, "INFO", kBlue}, {-4, "DEBUG", kMagenta}};
  for (const Named& n : named) {
    if (level == n.level) {
      color = n.color;
      return n.name;
    }
  }
  // 0 tells Format to print the level without colour codes.
  color = 0;
  for (const Named& n : named) {
    if (level > n.level) return fmt::format("{}+{}", n.name, level - n.level);
  }
  // Only levels under -4 get here, so the sum is negative and brings its own minus sign: -6 gives
  // "DEBUG-2".
  return fmt::format("DEBUG{}", level + 4);
}

}  // namespace

Writer FdWriter(int fd) {
  return [fd](std::string_view s) {
    while (!s.empty()) {
      // write may take only part of the text, so the loop offers the rest again. An error or a
      // count of 0 drops what is left of the line. The descriptor is borrowed and never closed
      // here.
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  };
}

bool ColorWanted(int fd) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return ::isatty(fd) == 1;
}

// Format quotes this text whatever its type, so numbers and booleans appear in quotes too.
std::string ValueText(const base::log::Value& v) {
  struct Visit {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const base::Time& t) const { return t.ConsoleText(); }
    std::string operator()(const base::Error& e) const { return e.Text(); }
  };
  return std::visit(Visit{}, v);
}

std::string PrettyHandler::Format(const base::log::Record& r) const {
  std::string line;
  line.reserve(64 + r.message.size());
  {
    using namespace std::chrono;
    // Shifting the UTC time by its offset in seconds makes the calendar arithmetic below give
    // local values: 16:36 with an offset of 7200 prints as 18:36. floor, unlike truncation, keeps
    // the time of day non-negative for dates before 1970 as well.
    base::SysTime local = r.time.Utc() + seconds(r.time.Offset());
    auto day = floor<days>(local);
    year_month_day ymd{day};
    hh_mm_ss<milliseconds> hms{floor<milliseconds>(local - day)};
    line += fmt::format("{:04d}/{:02d}/{:02d} [{:02d}:{:02d}:{:02d}.{:03d}]",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), hms.hours().count(),
                        hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
  }
  line += ' ';
  int color = 0;
  std::string level = LevelName(r.level, color) + ":";
  if (color != 0) {
    Colored(line, opts_.color, color, level);
  } else {
    line += level;
  }
  line += ' ';
  Colored(line, opts_.color, kCyan, r.message);
  if (!r.attrs.empty()) {
    // A later attribute with the same key replaces an earlier one.
    std::unordered_map<std::string_view, const base::log::Value*> table;
    table.reserve(r.attrs.size());
    // The table borrows keys and values from the record, which outlives it. Being unordered, it
    // prints the attributes in no fixed order, not the order they were logged in.
    for (const auto& a : r.attrs) table[a.key] = &a.value;
    std::string block = "[ ";
    bool first = true;
    for (const auto& [key, value] : table) {
      if (!first) block += ", ";
      first = false;
      block += key;
      block += ": ";
      block += base::Quote(ValueText(*value));
    }
    block += " ]";
    line += ' ';
    Colored(line, opts_.color, kBrightGreen, block);
  }
  line += '\n';
  return line;
}

void PrettyHandler::Handle(const base::log::Record& r) {
  // Formatting needs only the record and the constant options, so it is done before the lock,
  // which then covers just the write.
  std::string line = Format(r);
  base::MutexLock lock(mu_);
  writer_(line);
}

}  // namespace loghandler
