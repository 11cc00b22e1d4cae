#include "ffrule/ffprocess/supervisor.h"

namespace ffrule::ffprocess {

namespace {

// Where a stream without a run rests.
Phase Resting(const Facts& f) {
  if (f.closed) return Phase::Closed;
  if (f.pause_pending) return Phase::PausedByLimit;
  if (f.restart_pending) return Phase::WaitingRestart;
  return Phase::Idle;
}

bool HasRun(Phase p) { return p == Phase::Running || p == Phase::Stopping || p == Phase::Killing; }

// The end of a local run: its end text after its last line, the command
// dropped, a waiting stop released, then the restart decision. An end that
// no stop asked for enters StateStopped here, at once, so a start that comes
// during the restart wait is not overwritten by it.
void EndRun(Transition& t, const Facts& f) {
  bool wanted = f.code == StateStopped;
  t.Add(wanted ? Step::PublishStopped : Step::PublishExit);
  t.Add(Step::ClearCmd);
  t.Add(Step::EndWaiters);
  if (wanted || f.closed) {
    t.code = StateStopped;
    t.phase = Resting(f);
    return;
  }
  t.code = StateStopped;
  t.Add(Step::NoteCrash);
  if (f.no_restart) {
    t.phase = Resting(f);
    return;
  }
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

void OnStart(Transition& t, const Facts& f) {
  if (f.closed || !f.active) return t.Add(Step::SkipStart);
  if (f.has_cmd) {
    // The child server may have lost the stream (reinstalled, or deleted and
    // added again): its start is idempotent, so it is sent again.
    if (f.remote && f.resend) return t.Add(Step::ResendStart);
    return t.Add(Step::FailExists);
  }
  t.code = StateStarted;
  t.phase = Phase::Starting;
  t.Add(f.remote ? Step::RemoteStart : Step::Spawn);
}

void OnStop(Transition& t, Phase phase, const Facts& f) {
  t.code = StateStopped;
  t.Add(Step::StopMonitors);
  if (f.remote) {
    t.phase = Phase::Stopping;
    return t.Add(Step::RemoteStop);
  }
  if (!HasRun(phase) || !f.has_cmd) return t.Add(f.has_cmd ? Step::FailNoChild : Step::FailNoCmd);
  if (!f.has_child) return t.Add(Step::FailNoChild);
  switch (phase) {
    case Phase::Running:
      t.phase = Phase::Stopping;
      // A child that already exited (its pipes still open) needs no signal.
      if (!f.exited) {
        t.Add(Step::SendTerm);
        t.Add(Step::ArmTermWait);
      }
      break;
    case Phase::Killing:
      if (!f.exited) t.Add(Step::SendKill);
      break;
    default:
      break;
  }
  t.Add(Step::WaitForEnd);
}

void OnTimerDue(Transition& t, Phase phase, Event e, const Facts& f) {
  if (e == Event::PauseOver) t.Add(Step::ClearHistory);
  // A start that came during the wait is left alone; a deactivated stream
  // stays stopped.
  if (!f.closed && f.active && f.code != StateStarted) t.Add(Step::RequestStart);
  if (!HasRun(phase) && phase != Phase::Starting) t.phase = Resting(f);
}

void OnClose(Transition& t, Phase phase, const Facts& f) {
  t.Add(Step::CancelWaits);
  if (phase == Phase::Running && !f.remote && f.has_child) {
    // Nothing of a deleted stream keeps running: its child is stopped now,
    // whatever its queue still holds.
    t.code = StateStopped;
    t.phase = Phase::Stopping;
    t.Add(Step::StopMonitors);
    if (!f.exited) {
      t.Add(Step::SendTerm);
      t.Add(Step::ArmTermWait);
    }
    return;
  }
  if (!HasRun(phase) && phase != Phase::Starting) t.phase = Phase::Closed;
}

}  // namespace

Transition Next(Phase phase, Event event, const Facts& f) {
  Transition t;
  t.phase = phase;
  t.code = f.code;
  switch (event) {
    case Event::Start:
      OnStart(t, f);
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
    case Event::StartFailed:
      if (phase != Phase::Starting) break;
      t.phase = Resting(f);
      t.Add(Step::ClearCmd);
      t.Add(Step::FailStart);
      break;
    case Event::Stop:
      OnStop(t, phase, f);
      break;
    case Event::StopDone:
      if (phase != Phase::Stopping || !f.remote) break;
      t.phase = Resting(f);
      t.Add(Step::ClearCmd);
      t.Add(Step::FinishStop);
      break;
    case Event::TermTimeout:
      if (phase != Phase::Stopping || f.remote) break;
      t.phase = Phase::Killing;
      if (!f.exited) t.Add(Step::SendKill);
      break;
    case Event::ChildExited:
      if (!HasRun(phase)) break;
      if (f.pipes_closed) {
        EndRun(t, f);
      } else {
        // A descendant may still hold the pipes: they are closed after the grace.
        t.Add(Step::ArmGrace);
      }
      break;
    case Event::PipesClosed:
      if (HasRun(phase) && f.exited) EndRun(t, f);
      break;
    case Event::GraceExpired:
      // What the pipes still hold is read first; PipesClosed then ends the run.
      if (HasRun(phase) && f.exited && !f.pipes_closed) t.Add(Step::ClosePipes);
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

std::string_view Name(Phase p) {
  switch (p) {
    case Phase::Idle:
      return "idle";
    case Phase::Starting:
      return "starting";
    case Phase::Running:
      return "running";
    case Phase::Stopping:
      return "stopping";
    case Phase::Killing:
      return "killing";
    case Phase::WaitingRestart:
      return "waiting to restart";
    case Phase::PausedByLimit:
      return "paused by the restart limit";
    case Phase::Closed:
      return "closed";
  }
  return "?";
}

std::string_view Name(Event e) {
  switch (e) {
    case Event::Start:
      return "start";
    case Event::Started:
      return "started";
    case Event::StartFailed:
      return "start failed";
    case Event::Stop:
      return "stop";
    case Event::StopDone:
      return "stop done";
    case Event::TermTimeout:
      return "term timeout";
    case Event::ChildExited:
      return "child exited";
    case Event::PipesClosed:
      return "pipes closed";
    case Event::GraceExpired:
      return "grace expired";
    case Event::RestartDue:
      return "restart due";
    case Event::PauseOver:
      return "pause over";
    case Event::Close:
      return "close";
    case Event::Resent:
      return "resent";
  }
  return "?";
}

std::string_view Name(Step s) {
  switch (s) {
    case Step::SkipStart:
      return "SkipStart";
    case Step::FailExists:
      return "FailExists";
    case Step::Spawn:
      return "Spawn";
    case Step::RemoteStart:
      return "RemoteStart";
    case Step::StartMonitors:
      return "StartMonitors";
    case Step::AnnounceStart:
      return "AnnounceStart";
    case Step::StartReading:
      return "StartReading";
    case Step::FinishStart:
      return "FinishStart";
    case Step::FailStart:
      return "FailStart";
    case Step::StopMonitors:
      return "StopMonitors";
    case Step::SendTerm:
      return "SendTerm";
    case Step::ArmTermWait:
      return "ArmTermWait";
    case Step::SendKill:
      return "SendKill";
    case Step::WaitForEnd:
      return "WaitForEnd";
    case Step::FailNoCmd:
      return "FailNoCmd";
    case Step::FailNoChild:
      return "FailNoChild";
    case Step::RemoteStop:
      return "RemoteStop";
    case Step::FinishStop:
      return "FinishStop";
    case Step::ArmGrace:
      return "ArmGrace";
    case Step::ClosePipes:
      return "ClosePipes";
    case Step::PublishStopped:
      return "PublishStopped";
    case Step::PublishExit:
      return "PublishExit";
    case Step::ClearCmd:
      return "ClearCmd";
    case Step::EndWaiters:
      return "EndWaiters";
    case Step::NoteCrash:
      return "NoteCrash";
    case Step::AddRestart:
      return "AddRestart";
    case Step::ArmRestart:
      return "ArmRestart";
    case Step::NoteLimit:
      return "NoteLimit";
    case Step::ArmPause:
      return "ArmPause";
    case Step::ClearHistory:
      return "ClearHistory";
    case Step::RequestStart:
      return "RequestStart";
    case Step::CancelWaits:
      return "CancelWaits";
    case Step::ResendStart:
      return "ResendStart";
    case Step::FinishResend:
      return "FinishResend";
  }
  return "?";
}

}  // namespace ffrule::ffprocess
