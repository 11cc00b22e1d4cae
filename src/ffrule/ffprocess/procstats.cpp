/*
 * Measures CPU use, memory and creation time of one process from /proc. Read fetches and parses
 * the stat line, and the figures are derived from the result; Take gets them all from a single
 * read, so they describe the same moment. CPU use is a difference between two calls, so CPUPercent
 * and Take share and move one stored baseline. No lock is taken here, so callers must not run
 * those two at once on the same object.
 */
#include "ffrule/ffprocess/procstats.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

#include "base/command.h"

namespace ffrule::ffprocess {

base::Result<ProcStats> ProcStats::New(pid_t pid, std::shared_ptr<const base::Clock> clock) {
  ProcStats s;
  s.pid_ = pid;
  s.clock_ = std::move(clock);
  if (pid <= 0) return {{}, base::Errorf("process does not exist")};
  // This read only proves that the process can be read; it sets no CPU baseline, so the first CPU
  // figure is 0.
  if (auto [st, err] = s.Read(); err) return {{}, base::Errorf("process does not exist")};
  return {s, {}};
}

base::Result<ProcStats::Stat> ProcStats::ParseStat(std::string_view line) {
  auto malformed = [] { return base::Result<Stat>{{}, base::Errorf("malformed stat line")}; };
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return malformed();
  std::string_view rest = line.substr(close + 1);
  Stat st;
  // Field 3 (state) is the first here; utime 14, stime 15, starttime 22,
  // vsize 23, rss 24.
  int i = 3;
  // The counter reaches 25 only when fields 3 to 24 were all present; a shorter line breaks out
  // earlier and is rejected after the loop.
  for (; i <= 24; i++) {
    size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    std::string_view field = rest.substr(0, rest.find(' '));
    rest.remove_prefix(field.size());
    // Skipped fields are not parsed, as some are not numbers, such as the state letter.
    if (i < 14 || (i > 15 && i < 22)) continue;
    uint64_t u = 0;
    int64_t s = 0;
    auto [p, ec] = i == 24 ? std::from_chars(field.data(), field.data() + field.size(), s)
                           : std::from_chars(field.data(), field.data() + field.size(), u);
    // The whole field must be a number: "12x" stops the parser early and is refused, as is a value
    // out of range.
    if (ec != std::errc() || p != field.data() + field.size()) return malformed();
    // User and system time are added: 300 and 50 ticks give 350.
    if (i == 14 || i == 15) st.ticks += u;
    if (i == 22) st.start = u;
    if (i == 23) st.vsize = u;
    if (i == 24) st.rss_pages = s;
  }
  if (i <= 24) return malformed();
  return {st, {}};
}

base::Result<ProcStats::Stat> ProcStats::Read() const {
  // The error names the real cause: a process that is gone reads "no such
  // file or directory", a service out of descriptors "too many open files".
  std::string path = fmt::format("/proc/{}/stat", pid_);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, base::Errorf("open {}: {}", path, base::ErrnoText(errno))};
  std::string text;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  // Saved at once, because close may overwrite errno.
  int read_errno = errno;
  ::close(fd);
  // ESRCH means the process ended after the open; with no text read, it is reported below like a
  // missing file.
  if (n < 0 && read_errno != ESRCH)
    return {{}, base::Errorf("read {}: {}", path, base::ErrnoText(read_errno))};
  // Opened, but the process ended before the read.
  if (text.empty()) return {{}, base::Errorf("open {}: {}", path, base::ErrnoText(ENOENT))};
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  auto [st, err] = ParseStat(line);
  if (err) return {{}, base::Errorf("malformed /proc/{}/stat", pid_)};
  return {st, {}};
}

double ProcStats::CPUSince(const Stat& st) {
  auto now = clock_->Now();
  double pct = 0;
  if (has_last_) {
    double wall = std::chrono::duration<double>(now - last_time_).count();
    double cpu =
        static_cast<double>(st.ticks - last_ticks_) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    // At 100 ticks per second, 150 ticks used within one second give 150 percent, so a process
    // busy on several cores exceeds 100. Without elapsed time the result stays 0 instead of
    // dividing by zero.
    if (wall > 0) pct = cpu / wall * 100.0;
  }
  // The baseline moves on every call, even one that returned 0, so the next figure covers only the
  // time since this call.
  last_ticks_ = st.ticks;
  last_time_ = now;
  has_last_ = true;
  return pct;
}

void ProcStats::MemoryOf(const Stat& st, uint64_t& rss, uint64_t& vms) const {
  // The resident size is counted in pages and the virtual size in bytes: 1000 pages of 4096 bytes
  // give 4096000.
  rss = static_cast<uint64_t>(st.rss_pages) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  vms = st.vsize;
}

base::Result<int64_t> ProcStats::CreatedOf(const Stat& st) const {
  // /proc/uptime has hundredths of a second where btime has whole seconds.
  std::ifstream f("/proc/uptime");
  double uptime = -1;
  if (!(f >> uptime)) return {0, base::Errorf("read /proc/uptime failed")};
  auto tck = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The start is in ticks since boot. With an uptime of 5000.25 seconds, start 480000 and 100
  // ticks per second, the age is 200.25 seconds, and 200250 ms are taken from the wall time.
  double age = uptime - static_cast<double>(st.start) / tck;
  auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Wall().time_since_epoch())
          .count();
  return {now_ms - static_cast<int64_t>(age * 1000), {}};
}

base::Result<double> ProcStats::CPUPercent() {
  auto [st, err] = Read();
  if (err) return {0, err};
  return {CPUSince(st), {}};
}

base::Error ProcStats::Memory(uint64_t& rss, uint64_t& vms) const {
  auto [st, err] = Read();
  if (err) return err;
  MemoryOf(st, rss, vms);
  return {};
}

base::Result<int64_t> ProcStats::CreateTime() const {
  auto [st, err] = Read();
  if (err) return {0, err};
  return CreatedOf(st);
}

base::Result<ProcStats::Sample> ProcStats::Take() {
  auto [st, err] = Read();
  if (err) return {{}, err};
  Sample s;
  s.cpu = CPUSince(st);
  MemoryOf(st, s.rss, s.vms);
  // Worked out once and kept, since each calculation reads two clocks and could differ slightly,
  // or jump with the wall clock.
  if (!created_ms_) {
    auto [created, cerr] = CreatedOf(st);
    if (cerr) {
      // CPU and memory are still delivered when only the creation time fails; nothing is cached
      // then, so the next Take tries again.
      s.created_err = cerr;
      return {s, {}};
    }
    created_ms_ = created;
  }
  s.created_ms = *created_ms_;
  return {s, {}};
}

}  // namespace ffrule::ffprocess
