// The service's executable (or a wrapper around it) run as a child of the
// test for the end-to-end tests: started with its arguments and environment,
// its standard output and error captured in one file, signalled, stopped
// within a bound and reaped, and its exit status read. Not thread-safe.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testutil/slurp.h"

extern char** environ;

namespace testutil {

struct Launch {
  // The program and its arguments; a program without a slash is looked up
  // on PATH.
  std::vector<std::string> argv;
  // Standard output and error both go to this file, truncated at the start
  // unless `append` (an instance started again keeps its earlier output).
  std::filesystem::path output;
  bool append = false;
  // Standard input from /dev/null rather than the test's own.
  bool null_stdin = false;
  // Variables set (or replaced) in the child's environment only.
  std::map<std::string, std::string> env;
  // A hard limit of open descriptors for the child (0: the test's own).
  rlim_t descriptors = 0;
};

class ServiceProcess {
 public:
  ServiceProcess() = default;
  // Whatever is still running is killed and reaped.
  ~ServiceProcess() { Kill(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the child (killing one still running from an earlier start);
  // false when the fork failed. A failed exec shows as
  // exit status 127. Everything the child needs is built here first: between
  // the fork and the exec it only opens, duplicates and limits descriptors,
  // since another thread of the test may hold a lock it would need.
  bool Start(const Launch& l) {
    Kill();  // one left running from before
    output_ = l.output;
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; e++) {
      std::string v = *e;
      if (!l.env.contains(v.substr(0, v.find('=')))) env_text.push_back(std::move(v));
    }
    for (const auto& [k, v] : l.env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (const auto& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (l.append ? O_APPEND : O_TRUNC);
    const std::string out = l.output.string();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      if (l.descriptors) {
        rlimit lim{l.descriptors, l.descriptors};
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      if (l.null_stdin) {
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, 0);
      }
      int fd = ::open(out.c_str(), flags, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return true;
  }

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }
  std::string Output() const { return Slurp(output_); }

  // Sends `sig` without waiting (a stop, a continue, a stop request that
  // Wait then follows).
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status (128 + the signal for a child that a signal ended) once
  // the child has ended within `bound`; -1 when it is still running, or
  // when there is none.
  int Wait(std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (pid_ <= 0) return -1;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Sends `sig`, waits up to `bound` for the end and kills the child after
  // that; the exit status as Wait gives it.
  int Stop(int sig, std::chrono::milliseconds bound) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = Wait(bound);
    if (status >= 0) return status;
    ::kill(pid_, SIGKILL);
    return Wait(std::chrono::hours(1));
  }
  // Kills the child at once and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    // A stopped child takes the kill all the same.
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
};

}  // namespace testutil
