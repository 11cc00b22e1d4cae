/*
 * Checks the supervisor's decision function, Next, on plain values: a phase, an event and the
 * facts of a stream go in, and a new phase with an ordered list of steps comes out, with no engine
 * or child process involved. Hand-written rows first fix the exact result for chosen situations. A
 * sweep over the full list of phases and events then prints the table and checks two rules about
 * holding a command. Both passes turn steps into text through the Steps overloads, so a mismatch
 * reads as words. Nothing is carried from one call of Next to the next, so rows can be added or
 * reordered freely.
 */
#include "ffrule/ffprocess/supervisor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace ffrule::ffprocess {
namespace {

using P = Phase;
using E = Event;
using S = Step;

// Joins the step names in the order in which the transition lists them, so comparing two results
// also compares the order of the steps. A transition without steps gives the empty string, which
// is what the rows with "" expect.
std::string Steps(const Transition& t) {
  std::string out;
  for (Step s : t) {
    // The space goes only between names, never at the end. The overload below has to join in the
    // same way, or every row with two or more steps would fail.
    if (!out.empty()) out += ' ';
    out += std::string(Name(s));
  }
  return out;
}

// The expected side of a row: it takes a braced list such as Steps({S::ClearCmd, S::FailStart})
// and uses the same Name function as the actual side. Renaming a step therefore changes both texts
// together and breaks no row.
std::string Steps(std::initializer_list<Step> steps) {
  std::string out;
  for (Step s : steps) {
    if (!out.empty()) out += ' ';
    out += std::string(Name(s));
  }
  return out;
}

// The facts of an active local stream with nothing pending; each case
// adjusts what it needs.
Facts Active() {
  // Only `active` is set; the other facts keep the defaults of Facts. The rows rely on those
  // defaults meaning local, not deleted, no wait pending, restarts allowed and limit not reached.
  Facts f;
  f.active = true;
  return f;
}

// One row of the transition test: the three inputs of Next, then the three results expected from
// it.
struct Case {
  // Also the trace text of the row, so it should tell this row from its neighbours.
  const char* what;
  Phase phase;
  Event event;
  Facts facts;
  Phase want_phase;
  // The state code reported for the phase. Several phases share one code: RunningExited still
  // counts as StateStarted, and WaitingRestart as StateStopped, so the code alone would not catch
  // a wrong phase.
  int want_code;
  // Step names separated by single spaces, in the order they must be carried out; empty when the
  // event asks for no step.
  std::string want_steps;
};

// Works on its own copy of the facts and returns it, so a row can be written as one expression.
// The change is a plain function pointer, which means the lambdas in the rows cannot capture
// anything.
Facts With(Facts f, void (*change)(Facts&)) {
  change(f);
  return f;
}

// Rows that follow one another in a run's life are still independent: each names its starting
// phase itself. For a crash with open pipes, read ChildExited (Running to RunningExited,
// ArmGrace), then GraceExpired (same phase, ClosePipes), then PipesClosed, which publishes the
// exit and ends the run.
TEST(SupervisorTest, Transitions) {
  // The facts choose between outcomes of the same phase and event. SpawnFailed in Starting leads
  // to WaitingRestart with plain facts, to PausedByLimit with `limit_reached`, to Stopped with
  // `no_restart` and to Closed with `closed`. The deleted rows keep `active` true, which shows
  // that `closed` alone is enough to prevent a new start.
  const Case cases[] = {
      // Starting.
      {"start", P::Idle, E::Start, Active(), P::Starting, StateStarted, Steps({S::Spawn})},
      {"start of an inactive stream", P::Idle, E::Start,
       With(Active(), [](Facts& f) { f.active = false; }), P::Idle, StateNew,
       Steps({S::SkipStart})},
      {"start of a deleted stream", P::ClosedNew, E::Start,
       With(Active(), [](Facts& f) { f.closed = true; }), P::ClosedNew, StateNew,
       Steps({S::SkipStart})},
      {"start while a run holds its command", P::Running, E::Start, Active(), P::Running,
       StateStarted, Steps({S::FailExists})},
      {"start on a child server", P::Idle, E::Start,
       With(Active(), [](Facts& f) { f.remote = true; }), P::Starting, StateStarted,
       Steps({S::RemoteStart})},
      {"start during the restart wait keeps the wait", P::WaitingRestart, E::Start,
       With(Active(), [](Facts& f) { f.restart_pending = true; }), P::Starting, StateStarted,
       Steps({S::Spawn})},
      {"started: the start message before any line", P::Starting, E::Started, Active(), P::Running,
       StateStarted, Steps({S::StartMonitors, S::AnnounceStart, S::StartReading, S::FinishStart})},
      {"started on a child server: nothing to read", P::Starting, E::Started,
       With(Active(), [](Facts& f) { f.remote = true; }), P::Running, StateStarted,
       Steps({S::StartMonitors, S::AnnounceStart, S::FinishStart})},
      {"a failed start stays started, without a command", P::Starting, E::StartFailed, Active(),
       P::Failed, StateStarted, Steps({S::ClearCmd, S::FailStart})},
      // The wait is not dropped, but its end starts nothing (see the restart
      // waits below); a stop makes it count again.
      {"a failed start during the restart wait waits on", P::Starting, E::StartFailed,
       With(Active(), [](Facts& f) { f.restart_pending = true; }), P::Failed, StateStarted,
       Steps({S::ClearCmd, S::FailStart})},

      // A child that could not be made ends its run: the cause in the log,
      // the action's error, and a restart as after an exit.
      {"a refused spawn is an end: restarted after restart_time", P::Starting, E::SpawnFailed,
       Active(), P::WaitingRestart, StateStopped,
       Steps({S::PublishFailure, S::ClearCmd, S::FailStart, S::NoteCrash, S::AddRestart,
              S::ArmRestart})},
      {"a refused spawn at the restart limit: the pause", P::Starting, E::SpawnFailed,
       With(Active(), [](Facts& f) { f.limit_reached = true; }), P::PausedByLimit, StateStopped,
       Steps({S::PublishFailure, S::ClearCmd, S::FailStart, S::NoteCrash, S::NoteLimit,
              S::ArmPause})},
      {"a refused spawn without restarts stays stopped", P::Starting, E::SpawnFailed,
       With(Active(), [](Facts& f) { f.no_restart = true; }), P::Stopped, StateStopped,
       Steps({S::PublishFailure, S::ClearCmd, S::FailStart, S::NoteCrash})},
      {"a refused spawn during a restart wait adds its own", P::Starting, E::SpawnFailed,
       With(Active(), [](Facts& f) { f.restart_pending = true; }), P::WaitingRestart, StateStopped,
       Steps({S::PublishFailure, S::ClearCmd, S::FailStart, S::NoteCrash, S::AddRestart,
              S::ArmRestart})},
      {"a refused spawn of a deleted stream starts nothing again", P::Starting, E::SpawnFailed,
       With(Active(), [](Facts& f) { f.closed = true; }), P::Closed, StateStopped,
       Steps({S::PublishFailure, S::ClearCmd, S::FailStart})},
      {"a spawn failure outside a start changes nothing", P::Running, E::SpawnFailed, Active(),
       P::Running, StateStarted, ""},

      // Stopping (SIGTERM, the stop wait, then SIGKILL).
      {"stop sends SIGTERM first", P::Running, E::Stop, Active(), P::Stopping, StateStopped,
       Steps({S::StopMonitors, S::SendTerm, S::ArmTermWait, S::WaitForEnd})},
      {"the stop wait is over: SIGKILL", P::Stopping, E::TermTimeout, Active(), P::Killing,
       StateStopped, Steps({S::SendKill})},
      {"a stop of a child that exited but holds its pipes sends nothing", P::RunningExited, E::Stop,
       Active(), P::StoppingExited, StateStopped, Steps({S::StopMonitors, S::WaitForEnd})},
      {"stop with no command", P::Idle, E::Stop, Active(), P::Stopped, StateStopped,
       Steps({S::StopMonitors, S::FailNoCmd})},
      {"stop during the restart wait keeps the wait", P::WaitingRestart, E::Stop,
       With(Active(), [](Facts& f) { f.restart_pending = true; }), P::WaitingRestart, StateStopped,
       Steps({S::StopMonitors, S::FailNoCmd})},
      // Only a local start under way holds a command without a child.
      {"stop with a command but no child", P::Starting, E::Stop, Active(), P::Stopping,
       StateStopped, Steps({S::StopMonitors, S::FailNoChild})},
      {"a stop on a child server asks the child", P::Running, E::Stop,
       With(Active(), [](Facts& f) { f.remote = true; }), P::Stopping, StateStopped,
       Steps({S::StopMonitors, S::RemoteStop})},
      {"the child server answered the stop", P::Stopping, E::StopDone,
       With(Active(), [](Facts& f) { f.remote = true; }), P::Stopped, StateStopped,
       Steps({S::ClearCmd, S::FinishStop})},

      // The end of a run: its text only after its last line.
      {"exit with pipes still open waits for them", P::Running, E::ChildExited, Active(),
       P::RunningExited, StateStarted, Steps({S::ArmGrace})},
      {"the grace is over: the pipes are drained first", P::RunningExited, E::GraceExpired,
       Active(), P::RunningExited, StateStarted, Steps({S::ClosePipes})},
      {"pipes closed before the exit: nothing yet", P::Running, E::PipesClosed, Active(),
       P::RunningPipesClosed, StateStarted, ""},
      {"an unasked end restarts after restart_time", P::RunningPipesClosed, E::ChildExited,
       Active(), P::WaitingRestart, StateStopped,
       Steps({S::PublishExit, S::ClearCmd, S::EndWaiters, S::NoteCrash, S::AddRestart,
              S::ArmRestart})},
      {"an unasked end with restart_time below 0", P::RunningExited, E::PipesClosed,
       With(Active(), [](Facts& f) { f.no_restart = true; }), P::Stopped, StateStopped,
       Steps({S::PublishExit, S::ClearCmd, S::EndWaiters, S::NoteCrash})},
      {"an unasked end at the restart limit pauses", P::RunningPipesClosed, E::ChildExited,
       With(Active(), [](Facts& f) { f.limit_reached = true; }), P::PausedByLimit, StateStopped,
       Steps(
           {S::PublishExit, S::ClearCmd, S::EndWaiters, S::NoteCrash, S::NoteLimit, S::ArmPause})},
      {"a wanted stop ends without a restart", P::StoppingPipesClosed, E::ChildExited, Active(),
       P::Stopped, StateStopped, Steps({S::PublishStopped, S::ClearCmd, S::EndWaiters})},
      {"killed after the wait", P::KillingExited, E::PipesClosed, Active(), P::Stopped,
       StateStopped, Steps({S::PublishStopped, S::ClearCmd, S::EndWaiters})},
      {"the end of a deleted stream's run", P::StoppingPipesClosed, E::ChildExited,
       With(Active(), [](Facts& f) { f.closed = true; }), P::Closed, StateStopped,
       Steps({S::PublishStopped, S::ClearCmd, S::EndWaiters})},

      // Restart waits.
      {"restart due on an active stream", P::WaitingRestart, E::RestartDue, Active(), P::Stopped,
       StateStopped, Steps({S::RequestStart})},
      {"restart due after a deactivation", P::WaitingRestart, E::RestartDue,
       With(Active(), [](Facts& f) { f.active = false; }), P::Stopped, StateStopped, ""},
      {"restart due after a start came during the wait", P::Running, E::RestartDue, Active(),
       P::Running, StateStarted, ""},
      {"restart due after a planned stop during the wait", P::Stopped, E::RestartDue, Active(),
       P::Stopped, StateStopped, Steps({S::RequestStart})},
      {"restart due after a failed start during the wait starts nothing", P::Failed, E::RestartDue,
       Active(), P::Failed, StateStarted, ""},
      {"a stop after a failed start during the wait brings the wait back", P::Failed, E::Stop,
       With(Active(), [](Facts& f) { f.restart_pending = true; }), P::WaitingRestart, StateStopped,
       Steps({S::StopMonitors, S::FailNoCmd})},
      {"the limit pause is over", P::PausedByLimit, E::PauseOver, Active(), P::Stopped,
       StateStopped, Steps({S::ClearHistory, S::RequestStart})},

      // Deletion: nothing of the stream keeps running.
      {"close of an idle stream", P::Idle, E::Close,
       With(Active(), [](Facts& f) { f.closed = true; }), P::ClosedNew, StateNew,
       Steps({S::CancelWaits})},
      // A restart wait is armed only by the end of a run, so it always
      // reports a stopped stream.
      {"close during the restart wait drops it", P::WaitingRestart, E::Close,
       With(Active(), [](Facts& f) { f.closed = true, f.restart_pending = true; }), P::Closed,
       StateStopped, Steps({S::CancelWaits})},
      {"close of a running stream stops its child", P::Running, E::Close,
       With(Active(), [](Facts& f) { f.closed = true; }), P::Stopping, StateStopped,
       Steps({S::CancelWaits, S::StopMonitors, S::SendTerm, S::ArmTermWait})},
      {"close while stopping waits for the end", P::Killing, E::Close,
       With(Active(), [](Facts& f) { f.closed = true; }), P::Killing, StateStopped,
       Steps({S::CancelWaits})},
      {"a restart due after close starts nothing", P::Closed, E::RestartDue,
       With(Active(), [](Facts& f) { f.closed = true; }), P::Closed, StateStopped, ""},

      // Events that do not belong to the phase change nothing.
      {"stray term timeout", P::Idle, E::TermTimeout, Active(), P::Idle, StateNew, ""},
      {"stray grace", P::Idle, E::GraceExpired, Active(), P::Idle, StateNew, ""},
      {"stray started", P::Idle, E::Started, Active(), P::Idle, StateNew, ""},
  };
  for (const auto& c : cases) {
    // Adds the row's description to each failure below. The checks are EXPECTs, so one wrong row
    // does not hide the rows after it.
    SCOPED_TRACE(c.what);
    Transition t = Next(c.phase, c.event, c.facts);
    // Phases are compared by name to make a failure readable. This is only as strong as the names
    // are distinct, which the table test below checks.
    EXPECT_EQ(Name(t.phase), Name(c.want_phase));
    EXPECT_EQ(Code(t.phase), c.want_code);
    EXPECT_EQ(Steps(t), c.want_steps);
  }
}

// Takes the first argument of each entry in the phase list and ignores the rest, so the array
// follows the list by itself and a new phase enters the sweep without an edit here.
#define FFV_SUPERVISOR_TEST_ID(id, ...) P::id,
constexpr Phase kAllPhases[] = {FFV_SUPERVISOR_PHASES(FFV_SUPERVISOR_TEST_ID)};
#undef FFV_SUPERVISOR_TEST_ID
// The same macro name is used again for events, which is why it is undefined after each array.
#define FFV_SUPERVISOR_TEST_ID(id, ...) E::id,
constexpr Event kAllEvents[] = {FFV_SUPERVISOR_EVENTS(FFV_SUPERVISOR_TEST_ID)};
#undef FFV_SUPERVISOR_TEST_ID

// The phases in which a run holds the stream's command.
bool HoldsCmd(Phase p) {
  // Unlike the arrays above, this list is kept by hand. A new phase falls into the default and
  // counts as holding no command, so one that does hold a command must be added here, or the sweep
  // will judge its transitions wrongly.
  switch (p) {
    case P::Starting:
    case P::Running:
    case P::RunningExited:
    case P::RunningPipesClosed:
    case P::Stopping:
    case P::StoppingExited:
    case P::StoppingPipesClosed:
    case P::Killing:
    case P::KillingExited:
    case P::KillingPipesClosed:
      return true;
    default:
      return false;
  }
}

// Tells only whether the step occurs, not where or how often; the exact order is covered by the
// rows above.
bool Has(const Transition& t, Step s) {
  for (Step x : t) {
    if (x == s) return true;
  }
  return false;
}

// The whole phase x event table of an active local stream with nothing
// pending (deleted in the closed phases), printed so that every transition
// can be read at once ("-": the event changes nothing in that phase). Across the table, for local
// and remote streams, deleted or not: a command is never dropped without its steps (ClearCmd: the
// timers, the pipes and the published command go with it), and a local run never begins without its
// spawn.
TEST(SupervisorTest, PhaseByEventTable) {
  // insert reports false for a name already in the set, so two phases with the same name fail
  // here. Event names are only checked against "?", not for being distinct.
  std::set<std::string_view> names;
  for (Phase p : kAllPhases) EXPECT_TRUE(names.insert(Name(p)).second) << Name(p);
  for (Event e : kAllEvents) EXPECT_NE(Name(e), "?");

  std::string table;
  for (Phase p : kAllPhases) {
    table += fmt::format("{} [{}]\n", Name(p), Code(p));
    Facts f = Active();
    // Makes the facts agree with the phase: a stream in a closed phase is a deleted one, and
    // printing it as not deleted would show transitions for a contradictory state.
    f.closed = p == P::Closed || p == P::ClosedNew || p == P::ClosedFailed;
    for (Event e : kAllEvents) {
      Transition t = Next(p, e, f);
      // Both conditions are needed. A start in Running keeps the phase but asks for FailExists, so
      // it must be printed in full and not as "-".
      if (t.phase == p && t.count == 0) {
        table += fmt::format("  {:<14} -\n", Name(e));
      } else {
        // The widths are minimums that align the columns; a longer name shifts its line but is not
        // cut.
        table += fmt::format("  {:<14} -> {:<29} {}\n", Name(e), Name(t.phase), Steps(t));
      }
    }
  }
  // The text is for reading only: no check compares it, so a changed transition shows up here
  // without failing.
  std::cout << table;

  // Each pair of phase and event is tried four times, including combinations the printed table
  // leaves out, such as a deleted stream that is still Running. The other facts stay as Active
  // gives them, so limits and disabled restarts are not covered by this sweep.
  for (bool remote : {false, true}) {
    for (bool closed : {false, true}) {
      Facts f = Active();
      f.remote = remote;
      f.closed = closed;
      for (Phase p : kAllPhases) {
        for (Event e : kAllEvents) {
          SCOPED_TRACE(
              fmt::format("{} / {} (remote {}, closed {})", Name(p), Name(e), remote, closed));
          Transition t = Next(p, e, f);
          // Applies when a run gives up its command, as in RunningPipesClosed with ChildExited,
          // which goes to WaitingRestart. A move between two holding phases, such as Starting to
          // Running, meets neither condition.
          if (HoldsCmd(p) && !HoldsCmd(t.phase)) {
            EXPECT_TRUE(Has(t, S::ClearCmd)) << Steps(t);
          }
          // Remote streams are left out because their start enters Starting with RemoteStart
          // instead of Spawn.
          if (!remote && !HoldsCmd(p) && HoldsCmd(t.phase)) {
            EXPECT_TRUE(Has(t, S::Spawn)) << Steps(t);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace ffrule::ffprocess
