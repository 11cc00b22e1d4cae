#include "ffrule/ffprocess/supervisor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ffrule::ffprocess {
namespace {

using P = Phase;
using E = Event;
using S = Step;

std::string Steps(const Transition& t) {
  std::string out;
  for (Step s : t) {
    if (!out.empty()) out += ' ';
    out += std::string(Name(s));
  }
  return out;
}

std::string Steps(std::initializer_list<Step> steps) {
  std::string out;
  for (Step s : steps) {
    if (!out.empty()) out += ' ';
    out += std::string(Name(s));
  }
  return out;
}

// Facts of common situations; each case adjusts what it needs.
Facts Idle() {
  Facts f;
  f.code = StateNew;
  f.active = true;
  return f;
}
Facts Running() {
  Facts f = Idle();
  f.code = StateStarted;
  f.has_cmd = true;
  f.has_child = true;
  return f;
}
Facts Exited(bool pipes_closed) {
  Facts f = Running();
  f.exited = true;
  f.pipes_closed = pipes_closed;
  return f;
}

struct Case {
  const char* what;
  Phase phase;
  Event event;
  Facts facts;
  Phase want_phase;
  int want_code;
  std::string want_steps;
};

Facts With(Facts f, void (*change)(Facts&)) {
  change(f);
  return f;
}

TEST(SupervisorTest, Transitions) {
  const Case cases[] = {
      // Starting.
      {"start", P::Idle, E::Start, Idle(), P::Starting, StateStarted, Steps({S::Spawn})},
      {"start of an inactive stream", P::Idle, E::Start,
       With(Idle(), [](Facts& f) { f.active = false; }), P::Idle, StateNew, Steps({S::SkipStart})},
      {"start of a deleted stream", P::Closed, E::Start,
       With(Idle(), [](Facts& f) { f.closed = true; }), P::Closed, StateNew, Steps({S::SkipStart})},
      {"start while a run holds its command", P::Running, E::Start, Running(), P::Running,
       StateStarted, Steps({S::FailExists})},
      {"start on a child server", P::Idle, E::Start,
       With(Idle(), [](Facts& f) { f.remote = true; }), P::Starting, StateStarted,
       Steps({S::RemoteStart})},
      {"start during the restart wait keeps the wait", P::WaitingRestart, E::Start,
       With(Idle(), [](Facts& f) { f.code = StateStopped, f.restart_pending = true; }), P::Starting,
       StateStarted, Steps({S::Spawn})},
      {"started: the start message before any line", P::Starting, E::Started, Running(), P::Running,
       StateStarted, Steps({S::StartMonitors, S::AnnounceStart, S::StartReading, S::FinishStart})},
      {"started on a child server: nothing to read", P::Starting, E::Started,
       With(Running(), [](Facts& f) { f.remote = true, f.has_child = false; }), P::Running,
       StateStarted, Steps({S::StartMonitors, S::AnnounceStart, S::FinishStart})},
      {"a failed start stays started, without a command", P::Starting, E::StartFailed,
       With(Idle(), [](Facts& f) { f.code = StateStarted; }), P::Idle, StateStarted,
       Steps({S::ClearCmd, S::FailStart})},
      {"a failed start during the restart wait waits on", P::Starting, E::StartFailed,
       With(Idle(), [](Facts& f) { f.code = StateStarted, f.restart_pending = true; }),
       P::WaitingRestart, StateStarted, Steps({S::ClearCmd, S::FailStart})},

      // Stopping (SIGTERM, the stop wait, then SIGKILL).
      {"stop sends SIGTERM first", P::Running, E::Stop, Running(), P::Stopping, StateStopped,
       Steps({S::StopMonitors, S::SendTerm, S::ArmTermWait, S::WaitForEnd})},
      {"the stop wait is over: SIGKILL", P::Stopping, E::TermTimeout,
       With(Running(), [](Facts& f) { f.code = StateStopped; }), P::Killing, StateStopped,
       Steps({S::SendKill})},
      {"a stop of a child that exited but holds its pipes sends nothing", P::Running, E::Stop,
       Exited(false), P::Stopping, StateStopped, Steps({S::StopMonitors, S::WaitForEnd})},
      {"stop with no command", P::Idle, E::Stop, Idle(), P::Idle, StateStopped,
       Steps({S::StopMonitors, S::FailNoCmd})},
      {"stop during the restart wait keeps the wait", P::WaitingRestart, E::Stop,
       With(Idle(), [](Facts& f) { f.code = StateStopped, f.restart_pending = true; }),
       P::WaitingRestart, StateStopped, Steps({S::StopMonitors, S::FailNoCmd})},
      {"stop with a command but no child", P::Running, E::Stop,
       With(Running(), [](Facts& f) { f.has_child = false; }), P::Running, StateStopped,
       Steps({S::StopMonitors, S::FailNoChild})},
      {"a stop on a child server asks the child", P::Running, E::Stop,
       With(Running(), [](Facts& f) { f.remote = true, f.has_child = false; }), P::Stopping,
       StateStopped, Steps({S::StopMonitors, S::RemoteStop})},
      {"the child server answered the stop", P::Stopping, E::StopDone,
       With(Running(),
            [](Facts& f) { f.remote = true, f.has_child = false, f.code = StateStopped; }),
       P::Idle, StateStopped, Steps({S::ClearCmd, S::FinishStop})},

      // The end of a run: its text only after its last line.
      {"exit with pipes still open waits for them", P::Running, E::ChildExited, Exited(false),
       P::Running, StateStarted, Steps({S::ArmGrace})},
      {"the grace is over: the pipes are drained first", P::Running, E::GraceExpired, Exited(false),
       P::Running, StateStarted, Steps({S::ClosePipes})},
      {"pipes closed before the exit: nothing yet", P::Running, E::PipesClosed,
       With(Running(), [](Facts& f) { f.pipes_closed = true; }), P::Running, StateStarted, ""},
      {"an unasked end restarts after restart_time", P::Running, E::ChildExited, Exited(true),
       P::WaitingRestart, StateStopped,
       Steps({S::PublishExit, S::ClearCmd, S::EndWaiters, S::NoteCrash, S::AddRestart,
              S::ArmRestart})},
      {"an unasked end with restart_time below 0", P::Running, E::PipesClosed,
       With(Exited(true), [](Facts& f) { f.no_restart = true; }), P::Idle, StateStopped,
       Steps({S::PublishExit, S::ClearCmd, S::EndWaiters, S::NoteCrash})},
      {"an unasked end at the restart limit pauses", P::Running, E::ChildExited,
       With(Exited(true), [](Facts& f) { f.limit_reached = true; }), P::PausedByLimit, StateStopped,
       Steps(
           {S::PublishExit, S::ClearCmd, S::EndWaiters, S::NoteCrash, S::NoteLimit, S::ArmPause})},
      {"a wanted stop ends without a restart", P::Stopping, E::ChildExited,
       With(Exited(true), [](Facts& f) { f.code = StateStopped; }), P::Idle, StateStopped,
       Steps({S::PublishStopped, S::ClearCmd, S::EndWaiters})},
      {"killed after the wait", P::Killing, E::PipesClosed,
       With(Exited(true), [](Facts& f) { f.code = StateStopped; }), P::Idle, StateStopped,
       Steps({S::PublishStopped, S::ClearCmd, S::EndWaiters})},
      {"the end of a deleted stream's run", P::Stopping, E::ChildExited,
       With(Exited(true), [](Facts& f) { f.code = StateStopped, f.closed = true; }), P::Closed,
       StateStopped, Steps({S::PublishStopped, S::ClearCmd, S::EndWaiters})},

      // Restart waits.
      {"restart due on an active stream", P::WaitingRestart, E::RestartDue,
       With(Idle(), [](Facts& f) { f.code = StateStopped; }), P::Idle, StateStopped,
       Steps({S::RequestStart})},
      {"restart due after a deactivation", P::WaitingRestart, E::RestartDue,
       With(Idle(), [](Facts& f) { f.code = StateStopped, f.active = false; }), P::Idle,
       StateStopped, ""},
      {"restart due after a start came during the wait", P::Running, E::RestartDue, Running(),
       P::Running, StateStarted, ""},
      {"restart due after a planned stop during the wait", P::Idle, E::RestartDue,
       With(Idle(), [](Facts& f) { f.code = StateStopped; }), P::Idle, StateStopped,
       Steps({S::RequestStart})},
      {"the limit pause is over", P::PausedByLimit, E::PauseOver,
       With(Idle(), [](Facts& f) { f.code = StateStopped; }), P::Idle, StateStopped,
       Steps({S::ClearHistory, S::RequestStart})},

      // Deletion: nothing of the stream keeps running.
      {"close of an idle stream", P::Idle, E::Close,
       With(Idle(), [](Facts& f) { f.closed = true; }), P::Closed, StateNew,
       Steps({S::CancelWaits})},
      {"close during the restart wait drops it", P::WaitingRestart, E::Close,
       With(Idle(), [](Facts& f) { f.closed = true, f.restart_pending = true; }), P::Closed,
       StateNew, Steps({S::CancelWaits})},
      {"close of a running stream stops its child", P::Running, E::Close,
       With(Running(), [](Facts& f) { f.closed = true; }), P::Stopping, StateStopped,
       Steps({S::CancelWaits, S::StopMonitors, S::SendTerm, S::ArmTermWait})},
      {"close while stopping waits for the end", P::Killing, E::Close,
       With(Running(), [](Facts& f) { f.closed = true, f.code = StateStopped; }), P::Killing,
       StateStopped, Steps({S::CancelWaits})},
      {"a restart due after close starts nothing", P::Closed, E::RestartDue,
       With(Idle(), [](Facts& f) { f.closed = true, f.code = StateStopped; }), P::Closed,
       StateStopped, ""},

      // Events that do not belong to the phase change nothing.
      {"stray term timeout", P::Idle, E::TermTimeout, Idle(), P::Idle, StateNew, ""},
      {"stray grace", P::Idle, E::GraceExpired, Idle(), P::Idle, StateNew, ""},
      {"stray started", P::Idle, E::Started, Idle(), P::Idle, StateNew, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Transition t = Next(c.phase, c.event, c.facts);
    EXPECT_EQ(Name(t.phase), Name(c.want_phase));
    EXPECT_EQ(t.code, c.want_code);
    EXPECT_EQ(Steps(t), c.want_steps);
  }
}

}  // namespace
}  // namespace ffrule::ffprocess
