#include "ffrule/ffprocess/supervisor.h"

namespace ffrule::ffprocess {

namespace {

// A run holds the stream's command (local: its child and its pipes).
bool HasRun(Phase p) {
  switch (p) {
    case Phase::Running:
    case Phase::RunningExited:
    case Phase::RunningPipesClosed:
    case Phase::Stopping:
    case Phase::StoppingExited:
    case Phase::StoppingPipesClosed:
    case Phase::Killing:
    case Phase::KillingExited:
    case Phase::KillingPipesClosed:
      return true;
    default:
      return false;
  }
}

bool HasCmd(Phase p) { return p == Phase::Starting || HasRun(p); }

// The child exited (its pipes still open), or the pipes reached their end
// (its child still running): the run ends when the other half comes.
bool ExitedIn(Phase p) {
  return p == Phase::RunningExited || p == Phase::StoppingExited || p == Phase::KillingExited;
}

bool UnpipedIn(Phase p) {
  return p == Phase::RunningPipesClosed || p == Phase::StoppingPipesClosed ||
         p == Phase::KillingPipesClosed;
}

// The phase of a deleted stream without a run, keeping the code it reports.
Phase ClosedWith(int code) {
  if (code == StateNew) return Phase::ClosedNew;
  if (code == StateStarted) return Phase::ClosedFailed;
  return Phase::Closed;
}

// Where a stream without a run rests, reporting `code`.
Phase Resting(const Facts& f, int code) {
  if (f.closed) return ClosedWith(code);
  if (code == StateStarted) return Phase::Failed;
  if (code == StateNew) return Phase::Idle;
  if (f.pause_pending) return Phase::PausedByLimit;
  if (f.restart_pending) return Phase::WaitingRestart;
  return Phase::Stopped;
}

// The same stage of a run (as it was, its child exited, its pipes closed)
// once a stop is under way, and once the stop wait is over; a phase that
// has no such stage stays.
Phase StoppingOf(Phase p) {
  if (p == Phase::RunningExited) return Phase::StoppingExited;
  if (p == Phase::RunningPipesClosed) return Phase::StoppingPipesClosed;
  return p == Phase::Running ? Phase::Stopping : p;
}
Phase KillingOf(Phase p) {
  if (p == Phase::StoppingExited) return Phase::KillingExited;
  if (p == Phase::StoppingPipesClosed) return Phase::KillingPipesClosed;
  return p == Phase::Stopping ? Phase::Killing : p;
}
// A run phase whose child has just exited, or whose pipes have just closed
// (while the other has not).
Phase WithExit(Phase p) {
  if (p == Phase::Stopping) return Phase::StoppingExited;
  if (p == Phase::Killing) return Phase::KillingExited;
  return Phase::RunningExited;
}
Phase WithPipesClosed(Phase p) {
  if (p == Phase::Stopping) return Phase::StoppingPipesClosed;
  if (p == Phase::Killing) return Phase::KillingPipesClosed;
  return Phase::RunningPipesClosed;
}

// What follows a run's end that no stop asked for: a restart after
// restart_time, or the pause once the restart limit is reached.
void RestartAfterEnd(Transition& t, const Facts& f) {
  if (f.closed) return;
  t.Add(Step::NoteCrash);
  if (f.no_restart) return;
  if (f.limit_reached) {
    t.Add(Step::NoteLimit);
    t.Add(Step::ArmPause);
    t.phase = Phase::PausedByLimit;
    return;
  }
  t.Add(Step::AddRestart);
  t.Add(Step::ArmRestart);
  t.phase = Phase::WaitingRestart;
}

// The end of a local run: its end text after its last line, the command
// dropped, a waiting stop released, then the restart decision. An end that
// no stop asked for enters StateStopped here, at once, so a start that comes
// during the restart wait is not overwritten by it.
void EndRun(Transition& t, Phase phase, const Facts& f) {
  bool wanted = Code(phase) == StateStopped;
  t.Add(wanted ? Step::PublishStopped : Step::PublishExit);
  t.Add(Step::ClearCmd);
  t.Add(Step::EndWaiters);
  t.phase = Resting(f, StateStopped);
  if (wanted) return;
  RestartAfterEnd(t, f);
}

// A start whose child could not be made ends its run there: the cause goes
// into the stream's log as the run's end, the "Start" action fails with it,
// and the stream is started again as after an exit (a full process table or
// memory comes back; the restart limit's pause ends a storm).
void EndSpawnFailure(Transition& t, const Facts& f) {
  t.Add(Step::PublishFailure);
  t.Add(Step::ClearCmd);
  t.Add(Step::FailStart);
  t.phase = Resting(f, StateStopped);
  RestartAfterEnd(t, f);
}

void OnStart(Transition& t, Phase phase, const Facts& f) {
  if (f.closed || !f.active) return t.Add(Step::SkipStart);
  if (HasCmd(phase)) {
    // The child server may have lost the stream (reinstalled, or deleted and
    // added again): its start is idempotent, so it is sent again.
    if (f.remote && f.resend) return t.Add(Step::ResendStart);
    return t.Add(Step::FailExists);
  }
  t.phase = Phase::Starting;
  t.Add(f.remote ? Step::RemoteStart : Step::Spawn);
}

void OnStop(Transition& t, Phase phase, const Facts& f) {
  t.Add(Step::StopMonitors);
  if (f.remote) {
    t.phase = Phase::Stopping;
    return t.Add(Step::RemoteStop);
  }
  if (!HasCmd(phase)) {
    // A stream at rest stays where it rests, now stopped.
    if (Code(phase) != StateStopped) t.phase = Resting(f, StateStopped);
    return t.Add(Step::FailNoCmd);
  }
  if (!HasRun(phase)) {
    // A local start completes within its action, so no stop meets it; were
    // one to, the stream counts as stopping and the stop fails.
    t.phase = Phase::Stopping;
    return t.Add(Step::FailNoChild);
  }
  if (Code(phase) == StateStarted) {
    t.phase = StoppingOf(phase);
    // A child that already exited (its pipes still open) needs no signal.
    if (!ExitedIn(phase)) {
      t.Add(Step::SendTerm);
      t.Add(Step::ArmTermWait);
    }
  } else if (phase == Phase::Killing || phase == Phase::KillingPipesClosed) {
    t.Add(Step::SendKill);
  }
  t.Add(Step::WaitForEnd);
}

void OnTimerDue(Transition& t, Phase phase, Event e, const Facts& f) {
  if (e == Event::PauseOver) t.Add(Step::ClearHistory);
  // A start that came during the wait is left alone; a deactivated stream
  // stays stopped.
  if (!f.closed && f.active && Code(phase) != StateStarted) t.Add(Step::RequestStart);
  if (!HasCmd(phase)) t.phase = Resting(f, Code(phase));
}

void OnClose(Transition& t, Phase phase, const Facts& f) {
  t.Add(Step::CancelWaits);
  if (!f.remote && HasRun(phase) && Code(phase) == StateStarted) {
    // Nothing of a deleted stream keeps running: its child is stopped now,
    // whatever its queue still holds.
    t.phase = StoppingOf(phase);
    t.Add(Step::StopMonitors);
    if (!ExitedIn(phase)) {
      t.Add(Step::SendTerm);
      t.Add(Step::ArmTermWait);
    }
    return;
  }
  if (!HasCmd(phase)) t.phase = ClosedWith(Code(phase));
}

}  // namespace

Transition Next(Phase phase, Event event, const Facts& f) {
  Transition t;
  t.phase = phase;
  switch (event) {
    case Event::Start:
      OnStart(t, phase, f);
      break;
    case Event::Started:
      if (phase != Phase::Starting) break;
      t.phase = Phase::Running;
      t.Add(Step::StartMonitors);
      t.Add(Step::AnnounceStart);
      // Output is read only now, so that the start message comes first.
      if (!f.remote) t.Add(Step::StartReading);
      t.Add(Step::FinishStart);
      break;
    case Event::SpawnFailed:
      if (phase != Phase::Starting || f.remote) break;
      EndSpawnFailure(t, f);
      break;
    case Event::StartFailed:
      if (phase != Phase::Starting) break;
      t.phase = Resting(f, StateStarted);
      t.Add(Step::ClearCmd);
      t.Add(Step::FailStart);
      break;
    case Event::Stop:
      OnStop(t, phase, f);
      break;
    case Event::StopDone:
      if (phase != Phase::Stopping || !f.remote) break;
      t.phase = Resting(f, StateStopped);
      t.Add(Step::ClearCmd);
      t.Add(Step::FinishStop);
      break;
    case Event::TermTimeout:
      if (f.remote || KillingOf(phase) == phase) break;
      t.phase = KillingOf(phase);
      if (!ExitedIn(phase)) t.Add(Step::SendKill);
      break;
    case Event::ChildExited:
      if (!HasRun(phase) || ExitedIn(phase)) break;
      if (UnpipedIn(phase)) {
        EndRun(t, phase, f);
      } else {
        // A descendant may still hold the pipes: they are closed after the grace.
        t.phase = WithExit(phase);
        t.Add(Step::ArmGrace);
      }
      break;
    case Event::PipesClosed:
      if (!HasRun(phase) || UnpipedIn(phase)) break;
      if (ExitedIn(phase)) {
        EndRun(t, phase, f);
      } else {
        t.phase = WithPipesClosed(phase);
      }
      break;
    case Event::GraceExpired:
      // What the pipes still hold is read first; PipesClosed then ends the run.
      if (ExitedIn(phase)) t.Add(Step::ClosePipes);
      break;
    case Event::RestartDue:
    case Event::PauseOver:
      OnTimerDue(t, phase, event, f);
      break;
    case Event::Close:
      OnClose(t, phase, f);
      break;
    case Event::Resent:
      t.Add(Step::FinishResend);
      break;
  }
  return t;
}

int Code(Phase p) {
  switch (p) {
#define FFV_SUPERVISOR_CODE(id, name, code) \
  case Phase::id:                           \
    return code;
    FFV_SUPERVISOR_PHASES(FFV_SUPERVISOR_CODE)
#undef FFV_SUPERVISOR_CODE
  }
  return StateNew;
}

std::string_view Name(Phase p) {
  switch (p) {
#define FFV_SUPERVISOR_NAME(id, name, code) \
  case Phase::id:                           \
    return name;
    FFV_SUPERVISOR_PHASES(FFV_SUPERVISOR_NAME)
#undef FFV_SUPERVISOR_NAME
  }
  return "?";
}

std::string_view Name(Event e) {
  switch (e) {
#define FFV_SUPERVISOR_NAME(id, name) \
  case Event::id:                     \
    return name;
    FFV_SUPERVISOR_EVENTS(FFV_SUPERVISOR_NAME)
#undef FFV_SUPERVISOR_NAME
  }
  return "?";
}

std::string_view Name(Step s) {
  switch (s) {
#define FFV_SUPERVISOR_NAME(id) \
  case Step::id:                \
    return #id;
    FFV_SUPERVISOR_STEPS(FFV_SUPERVISOR_NAME)
#undef FFV_SUPERVISOR_NAME
  }
  return "?";
}

}  // namespace ffrule::ffprocess
