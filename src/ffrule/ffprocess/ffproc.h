// The live record of one stream (FFproc): a handle over a core that its
// loop owns. A record is pinned to one loop for its life; the core there
// holds the description, the activity, the trigger set, the merging of
// restarts, the supervision phase, the run, its timers, its stop waiters,
// its monitors and the /proc metrics of its child, and only that loop
// touches them. After each piece of work that changed it the loop publishes
// one immutable View, which readers on any thread take without waiting for
// the loop (base::AtomicShared).
// Thread-safety: every public operation may be called from any thread.
// Reads return what the loop published last. A request posts to the
// stream's loop (ending the loop's paced sleep) once, carrying its change
// and the actions it queues: on the stream's own loop it takes effect at
// once; from another loop it is posted and the caller never waits; from any
// other thread (the blocking pool, start-up, tests) the caller waits while
// the action queue is full, as any caller off the loops does, then until
// the loop has published the change, so the caller's next read sees it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "ffrule/ffmonitor/monitored_process.h"
#include "ffrule/ffmsg/ffmsg.h"
#include "ffrule/ffprocess/engine.h"
#include "ffrule/ffprocess/planner/planner.h"
#include "ffrule/ffprocess/procdesc.h"
#include "ffrule/ffprocess/supervisor.h"
#include "ffrule/triggers/triggers.h"

namespace ffrule::ffprocess {

class FFproc : public ffmonitor::MonitoredProcess, public std::enable_shared_from_this<FFproc> {
 public:
  // A new record for `desc` on the loop of its id; the error is always
  // empty. The description's is_active is the stream's first activity; the
  // record keeps its own from then on.
  static base::Result<std::shared_ptr<FFproc>> MakeFFProc(std::shared_ptr<const ProcDesc> desc,
                                                          std::shared_ptr<Engine> env);
  ~FFproc() override;
  FFproc(const FFproc&) = delete;
  FFproc& operator=(const FFproc&) = delete;

  // What the loop publishes: replaced whole, once per piece of work on the
  // loop, after transitions of the supervision and changes of the
  // description, the trigger set, the activity or the run's child.
  struct View {
    std::shared_ptr<const ProcDesc> desc;  // never null; its is_active as stored
    // The trigger lists of the live set as they stand (an unchanging copy:
    // the live set is the loop's); null while the stream has none.
    std::shared_ptr<const triggers::StreamTriggers> triggers;
    std::string cmd_text;  // StringWOPath of the run's command, "" for none
    Phase phase = Phase::Idle;
    int code = StateNew;  // Code(phase)
    int pid = 0;          // the local child's while a started child runs, else 0
    bool active = false;  // the live is_active
    bool closed = false;  // the loop has taken the close
    // A stop sent to the child server failed: the child may still run an
    // earlier run of the stream (see MayRunOnServer).
    bool stale_on_server = false;
    // The local child's metrics as the loop last read them from /proc (at
    // its start and its first output line, then every MetricsPace while
    // readers ask for them); none without a child or while it cannot be
    // read. A reading that failed shows zeros.
    struct Metrics {
      int pid = 0;
      double cpu = 0;  // percent of one processor since the previous reading
      uint64_t rss = 0, vms = 0;
      std::optional<int64_t> created_ms;  // none: not known (the uptime reads 0:00:00)
    };
    std::optional<Metrics> metrics;
  };
  // The view last published; never null.
  std::shared_ptr<const View> Published() const;

  // Makes the stream active and queues "Start" and "CheckCronJobs".
  void StartProc();
  // StartProc for a child server whose link came up: when the stream still
  // holds the command of its run, that start is sent to the child again
  // (the child's start is idempotent), so a child that lost the stream runs
  // it again and the pair is recorded from its answer.
  void StartProcAgainOnServer();
  // When active, queues "Start" after `delay` and "CheckCronJobs".
  void StartIfActive(std::chrono::nanoseconds delay);
  // Queues "Stop"; the stream stays active.
  void StopProc();
  // Makes the stream inactive and queues "Stop" and "StopAllCronJobs".
  void StopProcessAndUnactive();

  // ffmonitor::MonitoredProcess
  std::optional<int> GetPID() const override;
  int64_t ProcessID() const override;
  std::string ProcessName() const override;
  // Queues "Stop", then a start request; the stream is active afterwards.
  // A restart asked for while another is queued or under way is merged
  // into it.
  void RestartProcess() override;
  // Publishes `msg`, then restarts (nothing is published when merged).
  void RestartProcessWithMsg(const ffmsg::LogMsg& msg) override;
  std::function<void()> SubscribeMessages(
      std::function<void(const ffmsg::LogMsg&)> handler) override;
  // As SubscribeMessages, for a handler that keeps the message: it is
  // called after the others and is given the message to keep (see
  // messagebroker::Broker::SubscribeTaker).
  std::function<void()> TakeMessages(std::function<void(ffmsg::LogMsg&&)> taker);

  // StringWOPath of the current command, "" when there is none.
  std::string CmdString() const;
  // The text a check of the child server lists for this stream: the run's
  // command, else the one its next start would build; "" when none can be
  // built. Reads the published description; any thread.
  std::string CheckCmdString() const;
  // Whether a stop sent to the child server failed and nothing has ended
  // that run since (a stop that succeeded, or ForgetRunOnServer): the child
  // may still run it, so a start alone would not begin a new run there.
  bool MayRunOnServer() const;
  // The child server no longer holds the stream's earlier run (a check left
  // its command out).
  void ForgetRunOnServer();
  bool IsActive() const;
  // Releases the automatic ports of the description's values.
  void PrepareToDelete();
  // The live state of the local child, from the metrics the loop published;
  // none while no started child runs or its metrics cannot be read. A read
  // asks the loop to go on reading them (a post when the loop had stopped
  // for want of readers).
  std::optional<ProcessState> GetState();
  // StateNew, StateStarted or StateStopped.
  int State() const;
  // The supervision phase, as last published by the loop.
  ffprocess::Phase RunPhase() const;
  // The current description (its is_active as it was when the record was
  // made or the description last replaced: IsActive() is the live one).
  std::shared_ptr<const ProcDesc> Desc() const;
  // Replaces the description by a copy that `change` edited, when it returns
  // true (a profile switch, a server unset); `change` runs on the loop, on
  // the description current there, so changes never overwrite each other.
  // The server the record runs on stays the one it was made with.
  void ChangeDesc(std::function<bool(ProcDesc&)> change);
  // The stream's cron plan (its jobs on the scheduler).
  const std::shared_ptr<planner::FFcron>& Jobs() const;
  // Attach or detach a trigger id on both the description (replaced) and
  // the live trigger set, making either when absent. A line the live set
  // accepts restarts the stream ("Stop" then "Start", is_active unchanged).
  void SetTrigger(int64_t id);
  void UnSetTrigger(int64_t id);
  // The lists of the live trigger set, as published; null when the stream
  // has none.
  std::shared_ptr<const triggers::StreamTriggers> Triggers() const;

  // Ends the record's tasks once its queued actions have run: the queue
  // takes no more actions, waiting restarts are dropped and a running child
  // is stopped (SIGTERM, SIGKILL after the stop wait). Called when the
  // stream is deleted, after StopProcessAndUnactive, and when the service
  // ends. The record ends once its last run has.
  void Close();
  // After Close: true once the close has taken effect on the loop and no
  // child of the stream runs any more, its end published after its last
  // line.
  bool Ended() const;

  struct Impl;

 private:
  FFproc();
  std::unique_ptr<Impl> impl_;
};

}  // namespace ffrule::ffprocess
