// The live record of one stream (FFproc): its description, its serial
// action queue, cron plan, restart history, message broker and the
// supervision of its runs. A record is pinned to one loop for its life: its
// queue's steps, its child's pipes and exit, its timers and its supervision
// all run there, and only there is its run state touched.
// Thread-safety: every public operation is safe from any thread and never
// waits (requests only queue actions; readers get what the loop published).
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

  // StringWOPath of the current command, "" when there is none.
  std::string CmdString() const;
  bool IsActive() const;
  // Releases the automatic ports of the description's values.
  void PrepareToDelete();
  // The live state of the local child; none while no started child runs.
  std::optional<ProcessState> GetState();
  // StateNew, StateStarted or StateStopped.
  int State() const;
  // The supervision phase, as last published by the loop.
  ffprocess::Phase RunPhase() const;
  // The current description (its is_active as it was when the record was
  // made or the description last replaced: IsActive() is the live one).
  std::shared_ptr<const ProcDesc> Desc() const;
  // The same, read without a lock of the record's own: only while the lock
  // under which the description is replaced is held (the process table's).
  const ProcDesc& DescHeld() const;
  // Replaces the description (a profile switch, a trigger change, a server
  // unset); the process table does so under its write lock only. The server
  // the record runs on stays the one it was made with.
  void SetDesc(std::shared_ptr<const ProcDesc> desc);
  // The stream's cron plan (its jobs on the scheduler).
  const std::shared_ptr<planner::FFcron>& Jobs() const;
  // Attach or detach a trigger id on both the description (replaced) and
  // the live trigger set, making either when absent. A line the live set
  // accepts restarts the stream ("Stop" then "Start", is_active unchanged).
  void SetTrigger(int64_t id);
  void UnSetTrigger(int64_t id);
  // The live trigger set; null when the stream has none.
  std::shared_ptr<triggers::StreamTriggers> Triggers() const;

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
