// Children that are only what a stream's core sees of them, and the clock
// driven by hand, for the tests of the supervision above its pure transition
// table: the stop's waits, the restarts, the restart limit and the action
// queue run through their real code without real processes or real waits.
#pragma once
#include <signal.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ffrule/ffprocess/child_run.h"
#include "ffrule/ffprocess/procdesc.h"
#include "ffrule/runtime/runtime.h"
#include "testutil/driven_clock.h"

namespace testutil {

// A child that does what the test tells it, when it tells it. The core calls
// it on the stream's loop; the test drives it from its own thread, each call
// carried out on that loop before it returns.
class FakeRun final : public ffrule::ffprocess::ChildRun {
 public:
  FakeRun(boost::asio::io_context& loop, pid_t pid, std::shared_ptr<Sink> sink)
      : loop_(loop), pid_(pid), sink_(std::move(sink)) {}

  // ---- the test's side
  // Writes `line` to the stream.
  void Say(const std::string& line) {
    OnLoop([this, line] {
      if (sink_ && !closed_) sink_->OnLine(line);
    });
  }
  // The child exits ("" for status 0, else the wait's text) and its pipes
  // close after it, unless `keep_pipes` (a descendant still holds them).
  void Exit(const std::string& wait_error = "", bool keep_pipes = false) {
    OnLoop([this, wait_error, keep_pipes] {
      ExitHere(wait_error);
      if (!keep_pipes) ClosePipesHere();
    });
  }
  // The signals sent to the child, in order.
  std::vector<int> Signals() const {
    std::lock_guard lock(mu_);
    return signals_;
  }
  bool Began() const {
    std::lock_guard lock(mu_);
    return began_;
  }
  bool Drained() const {
    std::lock_guard lock(mu_);
    return drained_;
  }
  // Sets whether SIGTERM ends the child (as ffmpeg's does), or is ignored.
  void ObeyTerm(bool obey) {
    std::lock_guard lock(mu_);
    obey_term_ = obey;
  }
  // Sets whether the child ignores SIGKILL too (stuck in the kernel).
  void Hang(bool hang) {
    std::lock_guard lock(mu_);
    hang_ = hang;
  }
  // Exit, called on the stream's loop itself.
  void ExitNow(const std::string& wait_error = "") {
    ExitHere(wait_error);
    ClosePipesHere();
  }

  // ---- the core's side (the loop)
  void Begin() override {
    std::lock_guard lock(mu_);
    began_ = true;
  }
  int Signal(int sig) override {
    bool ends;
    {
      std::lock_guard lock(mu_);
      if (exited_) return ESRCH;
      signals_.push_back(sig);
      ends = !hang_ && (sig == SIGKILL || (sig == SIGTERM && obey_term_));
    }
    // Its end comes later, as a real child's does.
    if (ends) {
      boost::asio::post(loop_, [this, keep = self_.lock(), sig] {
        ExitHere(sig == SIGKILL ? "signal: killed" : "signal: terminated");
        ClosePipesHere();
      });
    }
    return 0;
  }
  void CloseAfterDrain() override {
    {
      std::lock_guard lock(mu_);
      drained_ = true;
    }
    boost::asio::post(loop_, [this, keep = self_.lock()] { ClosePipesHere(); });
  }
  void Detach() override { sink_.reset(); }
  pid_t Pid() const override { return pid_; }
  bool Exited() const override {
    std::lock_guard lock(mu_);
    return exited_;
  }
  const std::string& WaitError() const override { return wait_error_; }

  void SetSelf(const std::shared_ptr<FakeRun>& self) { self_ = self; }

 private:
  template <typename F>
  void OnLoop(F f) {
    ffrule::runtime::Runtime::PostAndWait(loop_, [keep = self_.lock(), f = std::move(f)] { f(); });
  }
  void ExitHere(const std::string& wait_error) {
    {
      std::lock_guard lock(mu_);
      if (exited_) return;
      exited_ = true;
    }
    wait_error_ = wait_error;
    if (sink_) sink_->OnChildExited();
  }
  void ClosePipesHere() {
    if (closed_) return;
    closed_ = true;
    if (sink_) sink_->OnPipesClosed();
  }

  boost::asio::io_context& loop_;
  const pid_t pid_;
  std::weak_ptr<FakeRun> self_;
  std::shared_ptr<Sink> sink_;  // loop only
  bool closed_ = false;         // loop only
  std::string wait_error_;      // loop only
  mutable std::mutex mu_;
  std::vector<int> signals_;  // guarded by mu_
  bool began_ = false;        // guarded by mu_
  bool drained_ = false;      // guarded by mu_
  bool exited_ = false;       // guarded by mu_
  bool obey_term_ = true;     // guarded by mu_
  bool hang_ = false;         // guarded by mu_
};

// Makes FakeRuns in place of processes, or fails the starts it is told to.
class FakeSpawner {
 public:
  ffrule::ffprocess::Spawner Fn() {
    return [st = st_](boost::asio::io_context& loop, const ffrule::ffprocess::Command& c,
                      std::shared_ptr<ffrule::ffprocess::ChildRun::Sink> sink,
                      std::shared_ptr<ffrule::fflog::LogRecordChannel>)
               -> base::Result<std::shared_ptr<ffrule::ffprocess::ChildRun>> {
      std::lock_guard lock(st->mu);
      st->args.push_back(c.Args);
      if (st->fail) return {nullptr, *st->fail};
      auto run = std::make_shared<FakeRun>(loop, 700000 + static_cast<pid_t>(st->runs.size()),
                                           std::move(sink));
      run->SetSelf(run);
      st->runs.push_back(run);
      return {run, {}};
    };
  }
  // Starts from now on fail with `err` (none: they succeed again).
  void FailWith(std::optional<base::Error> err) {
    std::lock_guard lock(st_->mu);
    st_->fail = std::move(err);
  }
  // Starts asked for, failed ones included.
  size_t Asked() const {
    std::lock_guard lock(st_->mu);
    return st_->args.size();
  }
  size_t Runs() const {
    std::lock_guard lock(st_->mu);
    return st_->runs.size();
  }
  // The `i`th run started (0 first).
  std::shared_ptr<FakeRun> Run(size_t i) const {
    std::lock_guard lock(st_->mu);
    return i < st_->runs.size() ? st_->runs[i] : nullptr;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::vector<std::string>> args;
    std::vector<std::shared_ptr<FakeRun>> runs;
    std::optional<base::Error> fail;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace testutil
