// The supervision of one stream as an explicit state machine: named phases,
// named events and one pure transition function from (phase, event, facts)
// to (phase, state code, steps). The stream's record (FFproc) feeds it the
// events of its queue actions, child, pipes and timers on the stream's loop
// and carries out the steps it returns, in order. Pure: safe from any thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ffrule::ffprocess {

inline constexpr int StateNew = 21;      // at creation
inline constexpr int StateStarted = 22;  // from the beginning of a start
inline constexpr int StateStopped = 23;  // after a stop, or once a run ended unasked

enum class Phase : uint8_t {
  Idle,            // no run; nothing pending
  Starting,        // the command is built and the child (or child server) is being started
  Running,         // a run holds its command (local: the child and its pipes)
  Stopping,        // a stop is under way: SIGTERM sent (remote: the stop request sent)
  Killing,         // the stop wait is over and SIGKILL was sent
  WaitingRestart,  // no run; a restart after an exit is due later
  PausedByLimit,   // no run; the restart limit was reached, a start is due after the pause
  Closed,          // the stream was deleted and its last run has ended
};

enum class Event : uint8_t {
  Start,         // the "Start" action runs
  Started,       // the child (or the child server) took the start
  StartFailed,   // building or starting the command failed
  Stop,          // the "Stop" action runs
  StopDone,      // a child server answered the stop request
  TermTimeout,   // the stop wait after SIGTERM is over
  ChildExited,   // the local child exited and was reaped
  PipesClosed,   // both output pipes reached their end
  GraceExpired,  // the pipes stayed open too long after the exit
  RestartDue,    // a restart wait is over
  PauseOver,     // the restart-limit pause is over
  Close,         // the stream was deleted
  Resent,        // a child server answered a start sent again for the run it holds
};

enum class Step : uint8_t {
  SkipStart,    // the "Start" action ends successfully, starting nothing
  FailExists,   // the "Start" action fails: "process already exist"
  Spawn,        // build the command and start the local child
  RemoteStart,  // build the command and ask the child server to start it
  StartMonitors,
  AnnounceStart,  // log and publish "Process started: %s"
  StartReading,   // begin reading the child's pipes
  FinishStart,    // the "Start" action ends successfully
  FailStart,      // the "Start" action fails with the start's error
  StopMonitors,
  SendTerm,
  ArmTermWait,  // TermTimeout after the stop wait
  SendKill,
  WaitForEnd,      // the "Stop" action ends when the run ends
  FailNoCmd,       // the "Stop" action fails: no command
  FailNoChild,     // the "Stop" action fails: a command but no child
  RemoteStop,      // ask the child server to stop; StopDone follows
  FinishStop,      // the "Stop" action ends with the remote stop's result
  ArmGrace,        // GraceExpired after the pipe grace
  ClosePipes,      // read what the pipes still hold, then close them
  PublishStopped,  // publish "Process stopped" (after the run's last line)
  PublishExit,     // publish the exit text of an unasked end (after the last line)
  ClearCmd,
  EndWaiters,    // the waiting "Stop" action ends successfully
  NoteCrash,     // log "Restart process after crash"
  AddRestart,    // count a restart against the limit
  ArmRestart,    // RestartDue after restart_time
  NoteLimit,     // log and publish that the restart limit was reached
  ArmPause,      // PauseOver after the restart-limit pause
  ClearHistory,  // forget the counted restarts
  RequestStart,  // queue "Start" and "CheckCronJobs" (StartProc)
  CancelWaits,   // drop every pending restart wait
  ResendStart,   // send the held command's start to the child server again; Resent follows
  FinishResend,  // the "Start" action ends with the result of the start sent again
};

// What the record knows when an event comes.
struct Facts {
  int code = StateNew;         // StateNew, StateStarted or StateStopped
  bool active = false;         // the description's is_active
  bool has_cmd = false;        // a run holds its command
  bool remote = false;         // the stream runs on a child server
  bool has_child = false;      // a local child was started for the command
  bool exited = false;         // that child exited and was reaped
  bool pipes_closed = false;   // its pipes reached their end or were closed
  bool no_restart = false;     // restart_time is negative
  bool limit_reached = false;  // restart_limit restarts fell within the window
  bool closed = false;         // the stream was deleted
  // The "Start" action comes from the child server's link coming up: a run
  // that holds its command sends its start to the child again.
  bool resend = false;
  // A restart wait (or the limit pause) is still pending, not counting the
  // one whose end is the current event.
  bool restart_pending = false;
  bool pause_pending = false;
};

struct Transition {
  static constexpr size_t kMaxSteps = 10;
  Phase phase = Phase::Idle;
  int code = StateNew;
  std::array<Step, kMaxSteps> steps{};
  size_t count = 0;

  void Add(Step s) { steps[count++] = s; }
  const Step* begin() const { return steps.data(); }
  const Step* end() const { return steps.data() + count; }
};

// The one place where the supervision changes: what `event` does in `phase`.
Transition Next(Phase phase, Event event, const Facts& facts);

std::string_view Name(Phase p);
std::string_view Name(Event e);
std::string_view Name(Step s);

}  // namespace ffrule::ffprocess
