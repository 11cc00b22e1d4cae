// The supervision of one stream as an explicit state machine: named phases,
// named events and one pure transition function from (phase, event, facts)
// to (phase, steps); the state code is the phase's. The stream's record
// (FFproc) feeds it the events of its queue actions, child, pipes and timers
// on the stream's loop and carries out the steps it returns, in order. Pure:
// safe from any thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ffrule::ffprocess {

inline constexpr int StateNew = 21;      // at creation
inline constexpr int StateStarted = 22;  // from the beginning of a start
inline constexpr int StateStopped = 23;  // after a stop, or once a run ended unasked

// Each phase with its name and the state code the stream reports in it: the
// phase is the whole of what the supervision remembers, so the code is a
// function of it. One list feeds the enum, the names and the codes.
#define FFV_SUPERVISOR_PHASES(X)                                                   \
  /* no run; never started */                                                      \
  X(Idle, "idle", StateNew)                                                        \
  /* the command is built and the child (or child server) is being started */      \
  X(Starting, "starting", StateStarted)                                            \
  /* a run holds its command (local: the child and its pipes) */                   \
  X(Running, "running", StateStarted)                                              \
  /* draining: the child exited, its pipes are still open (the grace runs) */      \
  X(RunningExited, "running, child exited", StateStarted)                          \
  /* the pipes reached their end, the child has not exited yet */                  \
  X(RunningPipesClosed, "running, pipes closed", StateStarted)                     \
  /* a stop is under way: SIGTERM sent (remote: the stop request sent) */          \
  X(Stopping, "stopping", StateStopped)                                            \
  X(StoppingExited, "stopping, child exited", StateStopped)                        \
  X(StoppingPipesClosed, "stopping, pipes closed", StateStopped)                   \
  /* the stop wait is over and SIGKILL was sent */                                 \
  X(Killing, "killing", StateStopped)                                              \
  X(KillingExited, "killing, child exited", StateStopped)                          \
  X(KillingPipesClosed, "killing, pipes closed", StateStopped)                     \
  /* no run; the last start failed, so the stream still counts as started and a */ \
  /* restart wait still pending starts nothing */                                  \
  X(Failed, "start failed", StateStarted)                                          \
  /* no run; a stop came or a run ended, nothing pending */                        \
  X(Stopped, "stopped", StateStopped)                                              \
  /* no run; a restart after an exit is due later */                               \
  X(WaitingRestart, "waiting to restart", StateStopped)                            \
  /* no run; the restart limit was reached, a start is due after the pause */      \
  X(PausedByLimit, "paused by the restart limit", StateStopped)                    \
  /* deleted, its last run ended (or it had none); the code is kept */             \
  X(Closed, "closed", StateStopped)                                                \
  X(ClosedNew, "closed, never started", StateNew)                                  \
  X(ClosedFailed, "closed after a failed start", StateStarted)

#define FFV_SUPERVISOR_EVENTS(X)                                                        \
  X(Start, "start")                /* the "Start" action runs */                        \
  X(Started, "started")            /* the child (or the child server) took the start */ \
  X(StartFailed, "start failed")   /* building or starting the command failed */        \
  X(Stop, "stop")                  /* the "Stop" action runs */                         \
  X(StopDone, "stop done")         /* a child server answered the stop request */       \
  X(TermTimeout, "term timeout")   /* the stop wait after SIGTERM is over */            \
  X(ChildExited, "child exited")   /* the local child exited and was reaped */          \
  X(PipesClosed, "pipes closed")   /* both output pipes reached their end */            \
  X(GraceExpired, "grace expired") /* the pipes stayed open too long after the exit */  \
  X(RestartDue, "restart due")     /* a restart wait is over */                         \
  X(PauseOver, "pause over")       /* the restart-limit pause is over */                \
  X(Close, "close")                /* the stream was deleted */                         \
  /* a child server answered a start sent again for the run it holds */                 \
  X(Resent, "resent")                                                                   \
  /* the local child could not be made (no process, no memory, no program) */           \
  X(SpawnFailed, "spawn failed")

#define FFV_SUPERVISOR_STEPS(X)                                                         \
  X(SkipStart)   /* the "Start" action ends successfully, starting nothing */           \
  X(FailExists)  /* the "Start" action fails: "process already exist" */                \
  X(Spawn)       /* build the command and start the local child */                      \
  X(RemoteStart) /* build the command and ask the child server to start it */           \
  X(StartMonitors)                                                                      \
  X(AnnounceStart) /* log and publish "Process started: %s" */                          \
  X(StartReading)  /* begin reading the child's pipes */                                \
  X(FinishStart)   /* the "Start" action ends successfully */                           \
  X(FailStart)     /* the "Start" action fails with the start's error */                \
  X(StopMonitors)                                                                       \
  X(SendTerm)                                                                           \
  X(ArmTermWait) /* TermTimeout after the stop wait */                                  \
  X(SendKill)                                                                           \
  X(WaitForEnd)     /* the "Stop" action ends when the run ends */                      \
  X(FailNoCmd)      /* the "Stop" action fails: no command */                           \
  X(FailNoChild)    /* the "Stop" action fails: a command but no child */               \
  X(RemoteStop)     /* ask the child server to stop; StopDone follows */                \
  X(FinishStop)     /* the "Stop" action ends with the remote stop's result */          \
  X(ArmGrace)       /* GraceExpired after the pipe grace */                             \
  X(ClosePipes)     /* read what the pipes still hold, then close them */               \
  X(PublishStopped) /* publish "Process stopped" (after the run's last line) */         \
  X(PublishExit)    /* publish the exit text of an unasked end (after the last line) */ \
  X(PublishFailure) /* publish why the child could not be made, as the run's end */     \
  X(ClearCmd)                                                                           \
  X(EndWaiters)   /* the waiting "Stop" action ends successfully */                     \
  X(NoteCrash)    /* log "Restart process after crash" */                               \
  X(AddRestart)   /* count a restart against the limit */                               \
  X(ArmRestart)   /* RestartDue after restart_time */                                   \
  X(NoteLimit)    /* log and publish that the restart limit was reached */              \
  X(ArmPause)     /* PauseOver after the restart-limit pause */                         \
  X(ClearHistory) /* forget the counted restarts */                                     \
  X(RequestStart) /* queue "Start" and "CheckCronJobs" (StartProc) */                   \
  X(CancelWaits)  /* drop every pending restart wait */                                 \
  /* send the held command's start to the child server again; Resent follows */         \
  X(ResendStart)                                                                        \
  X(FinishResend) /* the "Start" action ends with the result of the start sent again */

#define FFV_SUPERVISOR_ENUMERATOR(id, ...) id,
enum class Phase : uint8_t { FFV_SUPERVISOR_PHASES(FFV_SUPERVISOR_ENUMERATOR) };
enum class Event : uint8_t { FFV_SUPERVISOR_EVENTS(FFV_SUPERVISOR_ENUMERATOR) };
enum class Step : uint8_t { FFV_SUPERVISOR_STEPS(FFV_SUPERVISOR_ENUMERATOR) };
#undef FFV_SUPERVISOR_ENUMERATOR

// What comes from outside the supervision when an event comes: the
// stream's description and the executor's queue, deletion and timers.
struct Facts {
  bool active = false;         // the description's is_active
  bool remote = false;         // the stream runs on a child server
  bool no_restart = false;     // restart_time is negative
  bool limit_reached = false;  // restart_limit restarts fell within the window
                               // (both read at the end of a run)
  bool closed = false;         // the stream was deleted
  // The "Start" action comes from the child server's link coming up: a run
  // that holds its command sends its start to the child again.
  bool resend = false;
  // A restart wait (or the limit pause) is still pending, not counting the
  // one whose end is the current event. A start may come during a wait, so
  // the waits are the executor's timers, not a phase.
  bool restart_pending = false;
  bool pause_pending = false;
};

struct Transition {
  static constexpr size_t kMaxSteps = 10;
  Phase phase = Phase::Idle;
  std::array<Step, kMaxSteps> steps{};
  size_t count = 0;

  void Add(Step s) { steps[count++] = s; }
  const Step* begin() const { return steps.data(); }
  const Step* end() const { return steps.data() + count; }
};

// The one place where the supervision changes: what `event` does in `phase`.
Transition Next(Phase phase, Event event, const Facts& facts);

// The state code the stream reports in `p`: StateNew, StateStarted or StateStopped.
int Code(Phase p);

std::string_view Name(Phase p);
std::string_view Name(Event e);
std::string_view Name(Step s);

}  // namespace ffrule::ffprocess
