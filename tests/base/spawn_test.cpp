// What a child gets from SpawnProcess (descriptors, signals, standard input),
// the error numbers of the starts that fail, and that a child does not
// outlive the thread that started it.
#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/eventually.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Runs argv[0] with its standard output on a pipe and returns what it
// wrote, once it has ended; `status` gets its wait status.
std::string Output(const std::vector<std::string>& argv, int& status) {
  int fds[2];
  EXPECT_EQ(OpenChildPipe(fds), 0);
  SpawnOptions o;
  o.out = fds[1];
  pid_t pid = 0;
  int rc = SpawnProcess(argv[0], argv, o, pid);
  ::close(fds[1]);
  EXPECT_EQ(rc, 0) << argv[0];
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  if (rc == 0) ::waitpid(pid, &status, 0);
  return text;
}

// The value of `key` ("SigBlk") in a /proc status text.
std::string StatusField(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) {
      size_t v = line.find_first_not_of(" \t", key.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  }
  return "missing";
}

// Whatever this process blocks, ignores or leaves open without
// close-on-exec, the child starts clean: no signal blocked or ignored, its
// standard input /dev/null and no descriptor beyond the standard ones.
TEST(SpawnTest, TheChildInheritsOnlyItsStandardDescriptorsAndNoSignalState) {
  sigset_t usr1, was;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &was);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto old_hup = ::signal(SIGHUP, SIG_IGN);
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  int moved = ::fcntl(leaked, F_DUPFD, 100);  // far above the others

  int status = 0;
  std::string st = Output({"/bin/cat", "/proc/self/status"}, status);
  EXPECT_EQ(StatusField(st, "SigBlk"), "0000000000000000") << st;
  EXPECT_EQ(StatusField(st, "SigIgn"), "0000000000000000") << st;
  EXPECT_EQ(Output({"/bin/readlink", "/proc/self/fd/0"}, status), "/dev/null\n");
  // ls lists its own descriptors: the three standard ones and the one it
  // reads the folder through.
  std::istringstream listed(Output({"/bin/ls", "/proc/self/fd"}, status));
  std::set<std::string> fds;
  for (std::string fd; listed >> fd;) fds.insert(fd);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));

  ::close(leaked);
  ::close(moved);
  ::signal(SIGPIPE, old_pipe);
  ::signal(SIGHUP, old_hup);
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

// A start that fails gives the error number of its cause, and leaves no
// child behind.
TEST(SpawnTest, AFailedStartGivesItsErrorNumber) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("ffv_spawn." + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "plain") << "not a program\n";
  std::ofstream(dir / "garbage") << "\x7f"
                                    "ELF garbage";
  fs::permissions(dir / "garbage", fs::perms::owner_all);
  struct Case {
    std::string file;
    bool search;
    int want;
  } cases[] = {
      {"/nonexistent/program", false, ENOENT},
      {(dir / "plain").string(), false, EACCES},  // not executable
      {dir.string(), false, EACCES},              // a folder
      {(dir / "garbage").string(), false, ENOEXEC},
      {"ffv-no-such-program", true, ENOENT},
      {"true", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    SpawnOptions o;
    o.search_path = c.search;
    pid_t pid = 0;
    EXPECT_EQ(SpawnProcess(c.file, {c.file}, o, pid), c.want);
    if (c.want == 0) {
      int status = -1;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  // The children of the failed starts were reaped by SpawnProcess itself:
  // none is left to reap.
  EXPECT_LE(::waitpid(-1, nullptr, WNOHANG), 0);
  fs::remove_all(dir);
}

// A child gets SIGTERM when the thread that started it ends, as it does
// when the whole service ends, however that happens.
TEST(SpawnTest, AChildEndsWithTheThreadThatStartedIt) {
  pid_t pid = 0;
  std::thread starter([&] {
    int rc = SpawnProcess("/bin/sleep", {"sleep", "60"}, {}, pid);
    EXPECT_EQ(rc, 0);
  });
  starter.join();
  ASSERT_GT(pid, 0);
  int status = 0;
  EXPECT_TRUE(testutil::Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 15s));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace base
