// This host's metrics from /proc and statvfs, and the program's uptime.
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "morvo_claster/morvo_servers/morvo_servers.h"

namespace morvo_claster::morvo_servers {

namespace {

// Taken once when the program starts, before start-up proper, on the
// system's clock: the program's uptime is the system's to tell.
const base::Clock::TimePoint kProgramStart = base::Clock::System()->Now();

// Reads to the end of the stream instead of sizing the file first, because files under /proc
// report a length of zero. Only a failed open is an error here; an empty file comes back as an
// empty string, which the callers' own parsing then rejects.
base::Result<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return {{}, base::Errorf("open {}: {}", path, std::strerror(errno))};
  std::stringstream ss;
  ss << in.rdbuf();
  return {ss.str(), {}};
}

// The value in kB of a "/proc/meminfo" line, in bytes.
bool MemInfoValue(const std::string& text, std::string_view key, uint64_t& out) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line(text.data() + at, (nl == std::string::npos ? text.size() : nl) - at);
    // The colon has to follow the key directly, so a key never matches a longer label that starts
    // with it: "Active" does not match "Active(anon):".
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      // The number parse skips the padding and stops at the unit: "MemTotal:    2048 kB" gives
      // 2048 * 1024 = 2097152 bytes.
      out = std::strtoull(std::string(line.substr(key.size() + 1)).c_str(), nullptr, 10) * 1024;
      return true;
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return false;
}

}  // namespace

base::Result<CpuTimes> ReadCpuTimes() {
  auto [text, err] = ReadFile("/proc/stat");
  if (err) return {{}, err};
  std::istringstream in(text);
  std::string label;
  in >> label;
  // The first line sums all CPUs; the lines of single CPUs are labelled "cpu0" and so on and would
  // fail this comparison.
  if (label != "cpu") return {{}, base::Error::New("/proc/stat: no cpu line")};
  // user nice system idle iowait irq softirq steal guest guest_nice
  uint64_t f[10] = {};
  // A kernel that prints fewer columns leaves the rest at zero: the next token is then a label
  // such as "cpu0", which is no number and ends the loop.
  for (auto& v : f) {
    if (!(in >> v)) break;
  }
  uint64_t all = 0;
  for (uint64_t v : f) all += v;
  // user and nice already hold the guest times.
  uint64_t total = all - f[8] - f[9];
  // With user 100, system 50, idle 800, iowait 50 and guest 20, all is 1020, the total 1000 and
  // busy 150.
  return {{total, total - f[3] - f[4]}, {}};
}

// Both counters only mean something as differences. The two early returns keep the unsigned
// subtractions from wrapping and the divisor above zero. Busy going from 150 to 200 while the
// total goes from 1000 to 1200 gives 25.
double CpuPercent(const CpuTimes& before, const CpuTimes& after) {
  if (after.Busy <= before.Busy) return 0;
  if (after.Total <= before.Total) return 100;
  double p = static_cast<double>(after.Busy - before.Busy) /
             static_cast<double>(after.Total - before.Total) * 100;
  // The kernel's I/O wait count can go down between readings, which makes busy grow by more than
  // the total.
  return std::clamp(p, 0.0, 100.0);
}

SystemMetrics MakeSystemMetrics(const HostReadings& r) {
  SystemMetrics m;
  m.CpuUsage = static_cast<int64_t>(std::trunc(r.CpuPercent));
  m.MemoryTotal = static_cast<int64_t>(r.MemoryTotal >> 20);
  // Capping the available memory at the total keeps the subtraction from wrapping.
  m.MemoryUsed =
      static_cast<int64_t>((r.MemoryTotal - std::min(r.MemoryAvailable, r.MemoryTotal)) >> 20);
  m.Load1Min = static_cast<int64_t>(std::trunc(r.Load1));
  m.Load5Min = static_cast<int64_t>(std::trunc(r.Load5));
  m.Load15Min = static_cast<int64_t>(std::trunc(r.Load15));
  // Multiplies before shifting, since a block size below 1 MiB would shift to zero: 1000 blocks of
  // 4096 bytes are 4096000 bytes, shown as 3.
  m.DiskTotal = static_cast<int64_t>((r.Blocks * r.BlockSize) >> 20);
  m.DiskUsed =
      static_cast<int64_t>(((r.Blocks - std::min(r.FreeBlocks, r.Blocks)) * r.BlockSize) >> 20);
  m.UptimeSeconds = static_cast<int64_t>(r.HostUptime);
  m.UptimeApplication = r.ProgramUptime;
  m.CpuCoreCount = r.Cores;
  return m;
}

base::Result<SystemMetrics> CollectSystemMetrics(const CpuTimes& before, const CpuTimes& after) {
  HostReadings r;
  r.CpuPercent = CpuPercent(before, after);

  auto [mem, merr] = ReadFile("/proc/meminfo");
  if (merr) return {{}, merr};
  if (!MemInfoValue(mem, "MemTotal", r.MemoryTotal) ||
      !MemInfoValue(mem, "MemAvailable", r.MemoryAvailable)) {
    return {{}, base::Error::New("/proc/meminfo: no MemTotal or MemAvailable")};
  }

  auto [load, lerr] = ReadFile("/proc/loadavg");
  if (lerr) return {{}, lerr};
  if (std::sscanf(load.c_str(), "%lf %lf %lf", &r.Load1, &r.Load5, &r.Load15) != 3) {
    return {{}, base::Error::New("/proc/loadavg: unexpected format")};
  }

  struct statvfs fs {};
  if (::statvfs("/", &fs) != 0) return {{}, base::Errorf("statvfs /: {}", std::strerror(errno))};
  // statvfs counts its blocks in units of f_frsize, not of f_bsize.
  r.BlockSize = fs.f_frsize;
  r.Blocks = fs.f_blocks;
  r.FreeBlocks = fs.f_bfree;

  auto [up, uerr] = ReadFile("/proc/uptime");
  if (uerr) return {{}, uerr};
  double host_up = 0;
  if (std::sscanf(up.c_str(), "%lf", &host_up) != 1) {
    return {{}, base::Error::New("/proc/uptime: unexpected format")};
  }
  r.HostUptime = static_cast<uint64_t>(host_up);

  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (cores < 1) return {{}, base::Errorf("count CPUs: {}", std::strerror(errno))};
  r.Cores = cores;

  r.ProgramUptime =
      std::chrono::duration_cast<std::chrono::seconds>(base::Clock::System()->Now() - kProgramStart)
          .count();
  return {MakeSystemMetrics(r), {}};
}

base::Result<SystemMetrics> CollectSystemMetrics() {
  auto [before, err] = ReadCpuTimes();
  if (err) return {{}, err};
  // Without a gap the counters would barely move, and CpuPercent would return 0 or a very coarse
  // figure.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto [after, err2] = ReadCpuTimes();
  if (err2) return {{}, err2};
  return CollectSystemMetrics(before, after);
}

}  // namespace morvo_claster::morvo_servers
