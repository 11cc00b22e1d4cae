// The inside of a stream's record, shared by the files that carry it out:
// the action queue and restarts (ffproc.cpp), the run on the stream's loop
// (ffproc_run.cpp) and what is published to readers (ffproc_view.cpp). For
// those files only. Which thread may touch a member is written next to it.
#pragma once
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "ffrule/ffmonitor/ffmonitor.h"
#include "ffrule/ffprocess/ffproc.h"
#include "ffrule/ffprocess/limitcounter.h"
#include "ffrule/ffprocess/procstats.h"
#include "ffrule/ffprocess/queryexecutor.h"
#include "ffrule/ffprocess/run_io.h"
#include "ffrule/messagebroker/messagebroker.h"

namespace ffrule::ffprocess {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

// Restarts waiting in the queue: none, one of a trigger ("Stop", "Start"),
// or one that also plans the cron jobs again ("CheckCronJobs" after it).
enum : int { kNoRestart = 0, kTriggerRestart = 1, kFullRestart = 2 };

struct FFproc::Impl {
  Impl(FFproc* s, std::shared_ptr<Engine> e, std::shared_ptr<const ProcDesc> d)
      : self(s),
        env(std::move(e)),
        loop(env->runtime.LoopForStream(d->Id)),
        server_id(d->ServerId),
        restart_history(env->timings.RestartWindow),
        desc(std::move(d)),
        active(desc->IsActive),
        term_timer(loop),
        grace_timer(loop) {}

  // Constant after construction
  FFproc* const self;
  const std::shared_ptr<Engine> env;
  asio::io_context& loop;
  const int64_t server_id;  // the description's at creation: where the stream runs
  std::shared_ptr<QueryExecutor> qe;
  std::shared_ptr<messagebroker::Broker<ffmsg::LogMsg>> broker;
  std::shared_ptr<planner::FFcron> cron;
  mutable LimitCounter restart_history;  // locks itself

  // The current description, replaced whole; guarded by desc_mu.
  mutable std::mutex desc_mu;
  std::shared_ptr<const ProcDesc> desc;

  // Written by any request, read by the loop; through SetActive, which
  // tells the lists.
  std::atomic<bool> active;
  void SetActive(bool on) {
    active = on;
    env->ListChanged();
  }
  // Counts the callers' asks to make the stream active or inactive, so that
  // a stop's queued step knows whether a newer ask came after it.
  // ask_mu makes the stop's compare-and-clear one step against a new ask:
  // a start asked between its compare and its clear would be lost.
  std::mutex ask_mu;
  uint64_t active_asks = 0;  // guarded by ask_mu
  uint64_t AskActive(bool on) {
    std::lock_guard lock(ask_mu);
    SetActive(on);
    return ++active_asks;
  }
  // Clears the active flag unless an ask came after `ask`.
  void UnaskActive(uint64_t ask) {
    std::lock_guard lock(ask_mu);
    if (active_asks == ask) SetActive(false);
  }
  std::atomic<bool> closing{false};
  std::atomic<bool> closed_view{false};  // the loop has taken the close
  std::atomic<int> restart_queued{kNoRestart};

  // What the loop publishes for readers on other threads.
  std::atomic<int> code_view{StateNew};
  std::atomic<uint8_t> phase_view{static_cast<uint8_t>(Phase::Idle)};
  std::atomic<int> pid_view{0};
  mutable std::mutex view_mu;
  std::string cmd_text;  // guarded by view_mu: StringWOPath of the command, "" for none

  // GetState's cached metrics handle; stats_held lets an idle stream answer
  // without the lock.
  std::mutex stats_mu;
  std::optional<ProcStats> proc_stats;  // guarded by stats_mu
  std::atomic<bool> stats_held{false};

  // The trigger guard: the live trigger set.
  mutable std::mutex trigger_mu;
  std::shared_ptr<triggers::StreamTriggers> triggers;

  // ---- loop only -------------------------------------------------------
  Phase phase = Phase::Idle;  // the whole of the supervision's state; the code is Code(phase)
  bool closed = false;
  std::shared_ptr<Command> cmd;
  std::shared_ptr<RunIO> run;
  std::unique_ptr<ffmonitor::ProcessMonitors> monitors;
  // The "Start" action under way: how it ends.
  ActionDone start_done;
  bool start_ends_restart = false;
  bool start_resend = false;  // from the child server's link coming up
  base::Error start_err;
  base::Error resend_err;
  // The "Stop" action under way and those waiting for the run's end.
  ActionDone stop_done;
  SteadyTime stop_deadline{};
  struct StopWaiter {
    ActionDone done;
    std::shared_ptr<asio::steady_timer> deadline;
  };
  std::list<StopWaiter> stop_waiters;
  base::Error remote_stop_err;
  asio::steady_timer term_timer;
  asio::steady_timer grace_timer;
  std::list<std::shared_ptr<asio::steady_timer>> restart_waits;
  std::list<std::shared_ptr<asio::steady_timer>> pause_waits;
  std::deque<Event> events;
  bool firing = false;
  bool exit_hot = false;  // the loop is held on its short pace for the child's exit

  std::shared_ptr<const ProcDesc> Desc() const {
    std::lock_guard lock(desc_mu);
    return desc;
  }
  std::string Name() const { return Desc()->Name; }
  void Publish(int event, std::string text) {
    broker->Publish(ffmsg::LogMsg{event, std::move(text)});
  }

  // ---- requests (any thread) ---------------------------------------------
  void AddAction(QueryAction fn, const char* name, std::chrono::nanoseconds delay = {}) {
    qe->AddAction(Action{std::move(fn), name, delay});
  }
  void QueueStart(std::chrono::nanoseconds delay, bool ends_restart = false, bool resend = false);
  void QueueStop();
  void QueueCheckCronJobs();
  // A restart of `kind`, merged into one already queued or under way.
  void Restart(int kind, const ffmsg::LogMsg* msg);

  // ---- the loop ----------------------------------------------------------
  void Fire(Event e);
  Facts CurrentFacts(Event e) const;
  void Do(Step s);
  void SetCmd(std::shared_ptr<Command> c, int pid);
  void EndStart(base::Error err);
  void EndStop(base::Error err);
  // The command of a run, held as the record's; null (StartFailed fired)
  // when it cannot be built.
  std::shared_ptr<Command> BuildCommand(const ProcDesc& d);
  void BuildAndSpawn();
  void BuildAndStartRemote();
  // The application path to send: the profile's alternative application on
  // the child, else the child's main one; "" (the child's own) when the
  // registry knows neither.
  std::string RemotePath(RemoteServers& servers, const ProcDesc& d) const;
  // Asks the child server to start `c`; Started or StartFailed follows, or
  // Resent for a start sent again.
  void SendRemoteStart(const ProcDesc& d, const Command& c, bool resend);
  void StopRemote();
  std::string ExitText() const;
  void ArmWait(std::list<std::shared_ptr<asio::steady_timer>>& list, std::chrono::nanoseconds d,
               Event ev);
  void consumeTriggerMessage(const ffmsg::LogMsg& msg);
};

}  // namespace ffrule::ffprocess
