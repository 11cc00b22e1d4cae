// The live record of one stream (FFproc): its description, the command and
// state of the current run, its serial action queue, restart history and
// message broker. Requests only queue actions; the queue runs them on the
// engine's event loop, and a local run's output, exit and restart are handled
// there too. Every public operation is safe from any thread and never waits
// for a running start.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "ffrule/ffmsg/ffmsg.h"
#include "ffrule/ffprocess/monitored_process.h"
#include "ffrule/ffprocess/planner/planner.h"
#include "ffrule/ffprocess/procdesc.h"

namespace ffrule::ffprocess {

inline constexpr int StateNew = 21;      // at creation
inline constexpr int StateStarted = 22;  // from the beginning of a start
inline constexpr int StateStopped = 23;  // after a stop, or once a run ended unasked

class FFproc : public MonitoredProcess, public std::enable_shared_from_this<FFproc> {
 public:
  // A new record for `desc` (shared with the caller); the error is always
  // empty. The runtime must be started.
  static base::Result<std::shared_ptr<FFproc>> MakeFFProc(std::shared_ptr<ProcDesc> desc);
  ~FFproc() override;
  FFproc(const FFproc&) = delete;
  FFproc& operator=(const FFproc&) = delete;

  // Makes the stream active and queues "Start" and "CheckCronJobs".
  void StartProc();
  // When active, queues "Start" after `delay` and "CheckCronJobs".
  void StartIfActive(std::chrono::nanoseconds delay);
  // Queues "Stop"; the stream stays active.
  void StopProc();
  // Makes the stream inactive and queues "Stop" and "StopAllCronJobs".
  void StopProcessAndUnactive();

  // MonitoredProcess
  std::optional<int> GetPID() const override;
  int64_t ProcessID() const override;
  std::string ProcessName() const override;
  // Queues "Stop" then a start request; the stream is active afterwards.
  void RestartProcess() override;
  void RestartProcessWithMsg(const ffmsg::LogMsg& msg) override;
  std::function<void()> SubscribeMessages(std::function<void(const ffmsg::LogMsg&)> handler) override;

  // StringWOPath of the current command, "" when there is none.
  std::string CmdString() const;
  bool IsActive() const;
  // Releases the automatic ports of the description's values.
  void PrepareToDelete();
  // The live state of the local child; none while no started child runs.
  std::optional<ProcessState> GetState();
  int State() const;
  const std::shared_ptr<ProcDesc>& Desc() const;
  // The stream's cron plan (its jobs on the scheduler).
  const std::shared_ptr<planner::FFcron>& Jobs() const;
  // Attach or detach a trigger id on both the description and the live
  // trigger set, making either when absent. A line the live set accepts
  // queues "Stop" then "Start" without changing is_active. The caller holds
  // the process table's write lock (the description changes).
  void SetTrigger(int64_t id);
  void UnSetTrigger(int64_t id);
  // The live trigger set; null when the stream has none.
  std::shared_ptr<triggers::StreamTriggers> Triggers() const;

  // Ends the record's tasks once its queued actions have run: the queue
  // takes no more actions and a waiting restart is dropped. Called when the
  // stream is deleted, after StopProcessAndUnactive.
  void Close();

  struct Impl;

 private:
  friend class Run;
  FFproc();
  std::unique_ptr<Impl> impl_;
};

}  // namespace ffrule::ffprocess
