// The floor of the line path: the least a program must do to keep the lines
// of N children in the service's history. One thread starts N line
// emitters with their standard output on a non-blocking pipe, and every
// 50 ms (the stream loops' pace) takes the pipes that epoll reports
// readable, reads each until it is empty, splits the lines and keeps them
// as rows of the service's `logs` table, with its index, stored every 5 s
// or at 5000 rows in one transaction of 300-row inserts. Nothing else: no
// pushes, no monitors, no events. It runs until SIGTERM or SIGINT, then
// stores what it holds, ends its children and exits.
// Usage: bench_floor db_path streams emitter [emitter args...]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "database/schema.h"

extern char** environ;

namespace {

constexpr auto kPace = std::chrono::milliseconds(50);
constexpr auto kStoreEvery = std::chrono::seconds(5);
constexpr size_t kStoreAt = 5000;
constexpr size_t kRowsPerInsert = 300;
constexpr size_t kStampRoom = 48;

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Row {
  int64_t source;
  std::string message;
  char stamp[kStampRoom];
  size_t stamp_len;
};

struct Pipe {
  int fd = -1;
  pid_t pid = 0;
  int64_t source = 0;
  std::string pending;  // the start of a line not yet ended
  bool last_cr = false;
};

// The local time as the service stores it: "2026-08-19 18:36:11.042+02:00",
// the fraction without trailing zeros; the offset is looked up once a second.
size_t Stamp(char* out) {
  static time_t cached = -1;
  static struct tm tm {};
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != cached) {
    localtime_r(&ts.tv_sec, &tm);
    cached = ts.tv_sec;
  }
  size_t n = strftime(out, kStampRoom, "%Y-%m-%d %H:%M:%S", &tm);
  if (ts.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
    size_t len = 10;
    while (len > 1 && frac[len - 1] == '0') len--;
    std::memcpy(out + n, frac, len);
    n += len;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  n += static_cast<size_t>(
      std::snprintf(out + n, kStampRoom - n, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60));
  return n;
}

void Check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

void Exec(sqlite3* db, const char* sql) {
  Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

sqlite3_stmt* PrepareInsert(sqlite3* db, size_t rows) {
  std::string sql = "INSERT INTO logs (source_id, message, timestamp) VALUES ";
  for (size_t i = 0; i < rows; i++) sql += i ? ",(?, ?, ?)" : "(?, ?, ?)";
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db, "prepare");
  return st;
}

void Store(sqlite3* db, sqlite3_stmt* full, std::vector<Row>& rows) {
  if (rows.empty()) return;
  Exec(db, "BEGIN");
  for (size_t start = 0; start < rows.size(); start += kRowsPerInsert) {
    size_t n = std::min(kRowsPerInsert, rows.size() - start);
    sqlite3_stmt* st = n == kRowsPerInsert ? full : PrepareInsert(db, n);
    for (size_t i = 0; i < n; i++) {
      const Row& r = rows[start + i];
      int p = static_cast<int>(3 * i);
      sqlite3_bind_int64(st, p + 1, r.source);
      sqlite3_bind_text64(st, p + 2, r.message.data(), r.message.size(), SQLITE_STATIC,
                          SQLITE_UTF8);
      sqlite3_bind_text64(st, p + 3, r.stamp, r.stamp_len, SQLITE_STATIC, SQLITE_UTF8);
    }
    Check(sqlite3_step(st), db, "insert");
    if (st == full) {
      sqlite3_reset(st);
    } else {
      sqlite3_finalize(st);
    }
  }
  Exec(db, "COMMIT");
  rows.clear();
}

// Splits what a read brought into rows: a line ends at "\n", "\r\n" or "\r".
void Split(Pipe& p, const char* d, size_t n, std::vector<Row>& rows) {
  size_t i = 0;
  while (i < n) {
    if (p.last_cr) {
      p.last_cr = false;
      if (d[i] == '\n') {
        i++;
        continue;
      }
    }
    size_t e = i;
    while (e < n && d[e] != '\n' && d[e] != '\r') e++;
    if (e == n) {
      p.pending.append(d + i, n - i);
      return;
    }
    p.last_cr = d[e] == '\r';
    std::string line;
    if (p.pending.empty()) {
      line.assign(d + i, e - i);
    } else {
      line = std::move(p.pending);
      line.append(d + i, e - i);
      p.pending.clear();
    }
    if (!line.empty()) {
      Row& r = rows.emplace_back();
      r.source = p.source;
      r.message = std::move(line);
      r.stamp_len = Stamp(r.stamp);
    }
    i = e + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s db_path streams emitter [args...]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  int streams = std::atoi(argv[2]);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);

  sqlite3* db = nullptr;
  Check(sqlite3_open(path, &db), db, "open");
  sqlite3_busy_timeout(db, 5000);
  Exec(db, "PRAGMA journal_mode = WAL");
  Exec(db, "PRAGMA journal_size_limit = 16777216");
  Exec(db, database::kCreateLogsTable);
  Exec(db, database::kCreateLogsSourceIdIndex);
  sqlite3_stmt* full = PrepareInsert(db, kRowsPerInsert);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Pipe> pipes(static_cast<size_t>(streams));
  for (int i = 0; i < streams; i++) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      return 1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    Pipe& p = pipes[static_cast<size_t>(i)];
    if (posix_spawn(&p.pid, argv[3], &fa, nullptr, argv + 3, environ) != 0) {
      std::perror("posix_spawn");
      return 1;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    p.fd = fds[0];
    p.source = i + 1;
    fcntl(p.fd, F_SETFL, fcntl(p.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &p;
    epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
  }

  std::vector<Row> rows;
  rows.reserve(kStoreAt + 1024);
  std::vector<epoll_event> ready(static_cast<size_t>(streams) + 1);
  char buf[64 << 10];
  auto next_store = std::chrono::steady_clock::now() + kStoreEvery;
  auto next_round = std::chrono::steady_clock::now();
  while (!g_stop) {
    next_round += kPace;
    std::this_thread::sleep_until(next_round);
    int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 0);
    for (int k = 0; k < n; k++) {
      Pipe& p = *static_cast<Pipe*>(ready[static_cast<size_t>(k)].data.ptr);
      for (;;) {
        ssize_t got = ::read(p.fd, buf, sizeof buf);
        if (got > 0) {
          Split(p, buf, static_cast<size_t>(got), rows);
          // A short read emptied the pipe: the next round reads it again.
          if (static_cast<size_t>(got) < sizeof buf) break;
          continue;
        }
        if (got == 0) {
          epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
          ::close(p.fd);
          p.fd = -1;
        }
        break;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (rows.size() >= kStoreAt || now >= next_store) {
      Store(db, full, rows);
      while (next_store <= now) next_store += kStoreEvery;
    }
  }
  Store(db, full, rows);
  for (Pipe& p : pipes) {
    if (p.pid > 0) ::kill(p.pid, SIGTERM);
  }
  for (Pipe& p : pipes) {
    if (p.pid > 0) ::waitpid(p.pid, nullptr, 0);
  }
  sqlite3_finalize(full);
  sqlite3_close(db);
  return 0;
}
