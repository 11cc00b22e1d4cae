// The supervision of a stream on its loop: each event goes through the state
// machine (supervisor.h), and the steps it returns are carried out here:
// the child's start (local or on a child server), its I/O, its stop, the
// timers of the stop, the restarts and the pause, and what each run
// publishes. Loop only, all of it.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "base/command.h"
#include "base/log.h"
#include "ffrule/ffprocess/ffproc_impl.h"

namespace ffrule::ffprocess {

namespace {

std::string ValuesText(const ffprofile::variables::VariablesValueMap& vv) {
  std::string s = "{[";
  for (size_t i = 0; i < vv.Values.size(); i++) {
    if (i) s += ' ';
    s += "{" + vv.Values[i].Name + " " + vv.Values[i].Value + "}";
  }
  return s + "]}";
}

// Reports a run's I/O to its record; the run holds it, and through it the
// record, until the run has ended.
class RunSink : public ChildRun::Sink {
 public:
  RunSink(std::shared_ptr<FFproc> owner, FFproc::Impl* d) : owner_(std::move(owner)), d_(d) {}
  void OnLine(std::string_view line) override { d_->Publish(ffmsg::EventLog, std::string(line)); }
  void OnChildExited() override { d_->Fire(Event::ChildExited); }
  void OnPipesClosed() override { d_->Fire(Event::PipesClosed); }

 private:
  const std::shared_ptr<FFproc> owner_;
  FFproc::Impl* const d_;
};

}  // namespace

Facts FFproc::Impl::CurrentFacts(Event e) const {
  FFV_LOOP_ONLY(loop);
  Facts f;
  f.active = active;
  f.remote = server_id != 0;
  f.closed = closed;
  f.resend = e == Event::Start && start_resend;
  f.restart_pending = !restart_waits.empty();
  f.pause_pending = !pause_waits.empty();
  if (e == Event::ChildExited || e == Event::PipesClosed || e == Event::SpawnFailed) {
    f.no_restart = desc->RestartTime < 0;
    f.limit_reached = !f.no_restart && desc->RestartLimit > 0 &&
                      restart_history.IsLimitEnded(desc->RestartLimit, env->clock->Wall());
  }
  return f;
}

void FFproc::Impl::Fire(Event e) {
  FFV_LOOP_ONLY(loop);
  // The transitions of one event, and of the events its steps fire, are
  // published together.
  Turn turn(*this);
  events.push_back(e);
  if (firing) return;
  firing = true;
  while (!events.empty()) {
    Event ev = events.front();
    events.pop_front();
    Transition t = Next(phase, ev, CurrentFacts(ev));
    if (t.phase != phase && base::log::Enabled(base::log::Level::Debug)) {
      base::log::Debug("Supervision", {{"name", Name()},
                                       {"event", std::string(ffprocess::Name(ev))},
                                       {"from", std::string(ffprocess::Name(phase))},
                                       {"to", std::string(ffprocess::Name(t.phase))}});
    }
    // The transition's view is marked before its steps: whoever reacts to
    // what a step publishes finds the stream in its new phase (Publish
    // sends the view first).
    if (t.phase != phase) {
      phase = t.phase;
      Show();
    }
    for (Step s : t) Do(s);
  }
  firing = false;
  // A stop under way waits for its child's exit (a restart's start waits
  // behind it): the loop looks for that exit every short pace, not once a
  // pace, until it came; the stop wait bounds how long that lasts.
  bool stopping = phase == Phase::Stopping || phase == Phase::StoppingPipesClosed ||
                  phase == Phase::Killing || phase == Phase::KillingPipesClosed;
  bool awaiting_exit = stopping && run && !run->Exited();
  if (awaiting_exit != exit_hot) {
    exit_hot = awaiting_exit;
    exit_hot ? runtime::Runtime::HoldHot() : runtime::Runtime::ReleaseHot();
  }
}

void FFproc::Impl::SetCmd(std::shared_ptr<Command> c, int pid) {
  FFV_LOOP_ONLY(loop);
  cmd_text = c ? StringWOPath(*c) : std::string();
  cmd = std::move(c);
  shown_pid = cmd ? pid : 0;
  WatchChild(shown_pid);
  Show(true);
}

void FFproc::Impl::EndStart(base::Error err) {
  FFV_LOOP_ONLY(loop);
  if (start_ends_restart) restart_queued = kNoRestart;
  start_ends_restart = false;
  start_resend = false;
  if (auto done = std::move(start_done)) {
    start_done = nullptr;
    done(std::move(err));
  }
}

void FFproc::Impl::EndStop(base::Error err) {
  FFV_LOOP_ONLY(loop);
  if (auto done = std::move(stop_done)) {
    stop_done = nullptr;
    done(std::move(err));
  }
}

std::shared_ptr<Command> FFproc::Impl::BuildCommand(const ProcDesc& d) {
  FFV_LOOP_ONLY(loop);
  SetActive(true);
  auto [built, err] = d.makeStartComand(*env->profiles);
  if (err) {
    base::log::Println("Error on start process: " + ValuesText(d.VV) + " " + err.Text());
    start_err = err;
    Fire(Event::StartFailed);
    return nullptr;
  }
  built.WaitDelay = env->timings.PipeGrace;
  auto c = std::make_shared<Command>(std::move(built));
  SetCmd(c, 0);
  return c;
}

void FFproc::Impl::BuildAndSpawn() {
  FFV_LOOP_ONLY(loop);
  auto c = BuildCommand(*desc);
  if (!c) return;
  // A program that is not there, or a child the system refuses, ends the
  // run here, with its cause in the stream's log.
  if (c->LookErr) {
    start_err = base::Wrap("error on start cmd process", c->LookErr);
    return Fire(Event::SpawnFailed);
  }
  auto [made, err] =
      env->spawn(loop, *c, std::make_shared<RunSink>(self->shared_from_this(), this), env->log);
  if (err) {
    start_err = err;
    return Fire(Event::SpawnFailed);
  }
  run = std::move(made);
  SetCmd(c, run->Pid());
  Fire(Event::Started);
}

std::string FFproc::Impl::RemotePath(RemoteServers& servers, const ProcDesc& d) const {
  FFV_LOOP_ONLY(loop);
  if (int64_t apl = d.getApplicationId(*env->profiles); apl != 0) {
    auto [p, e] = servers.GetServerAlternativeApplications(server_id, apl);
    if (!e) return p;
    base::log::Error("failed to get alternative application for server",
                     {{"serverId", server_id}, {"aplId", apl}, {"error", e.Text()}});
    return "";
  }
  auto [p, e] = servers.GetServerApplication(server_id);
  if (!e) return p;
  base::log::Error("failed to get application for server",
                   {{"serverId", server_id}, {"error", e.Text()}});
  return "";
}

void FFproc::Impl::SendRemoteStart(const ProcDesc& d, const Command& c, bool resend) {
  FFV_LOOP_ONLY(loop);
  auto owner = self->shared_from_this();
  // The answer comes back on the stream's loop as the event it stands for.
  auto finish = [owner, resend](base::Error cause) {
    base::Error result;
    if (cause) result = base::Errorf("error on start process on server: {}", cause.Text());
    auto& i = *owner->impl_;
    runtime::Runtime::PostNow(i.loop, [owner, resend, result] {
      auto& i = *owner->impl_;
      Turn turn(i);
      if (resend) {
        i.resend_err = result;
        return i.Fire(Event::Resent);
      }
      if (result) {
        i.start_err = result;
        return i.Fire(Event::StartFailed);
      }
      i.SetActive(true);
      i.Fire(Event::Started);
    });
  };
  if (auto e = CheckRemoteArgs(c)) return finish(e);
  auto servers = env->remote.Get();
  if (!servers) return finish(base::Error::New("server not found"));
  // The lookups touch memory only; the start itself never waits here.
  std::string path = RemotePath(*servers, d);
  servers->StartProcess(server_id, StringWOPath(c), path, d.Id, std::move(finish));
}

void FFproc::Impl::BuildAndStartRemote() {
  FFV_LOOP_ONLY(loop);
  auto d = desc;
  auto c = BuildCommand(*d);
  if (!c) return;
  base::log::Println("Try to start process on remote server");
  SendRemoteStart(*d, *c, false);
}

void FFproc::Impl::StopRemote() {
  FFV_LOOP_ONLY(loop);
  base::log::Println(fmt::format("Try to stop process [{}] on remote server", Name()));
  auto owner = self->shared_from_this();
  auto finish = [owner](base::Error cause) {
    base::Error result;
    if (cause) result = base::Errorf("error on stop process on server: {}", cause.Text());
    auto& i = *owner->impl_;
    runtime::Runtime::PostNow(i.loop, [owner, result] {
      auto& i = *owner->impl_;
      Turn turn(i);
      i.remote_stop_err = result;
      // Whatever the stop's outcome, the stream holds no run here after it;
      // one the child never heard to stop may still run there.
      i.stale_on_server = static_cast<bool>(result);
      i.Show();
      i.Fire(Event::StopDone);
    });
  };
  std::shared_ptr<const Command> stop_cmd = cmd;
  if (!stop_cmd) {
    auto [built, err] = desc->makeStartComand(*env->profiles);
    if (err) return finish(err);
    stop_cmd = std::make_shared<Command>(std::move(built));
  }
  auto servers = env->remote.Get();
  if (!servers) return finish(base::Error::New("server not found"));
  servers->StopProcess(server_id, StringWOPath(*stop_cmd), std::move(finish));
}

std::string FFproc::Impl::ExitText() const {
  FFV_LOOP_ONLY(loop);
  int pid = run ? run->Pid() : 0;
  const std::string err = run ? run->WaitError() : std::string();
  if (err.empty()) return pid > 0 ? fmt::format("Process #{} exited", pid) : "Process exited";
  return pid > 0 ? fmt::format("Process #{} exited with error: {}", pid, err)
                 : fmt::format("Process exited with error: {}", err);
}

void FFproc::Impl::ArmWait(std::list<Wait>& list, std::chrono::nanoseconds d, Event ev) {
  FFV_LOOP_ONLY(loop);
  uint64_t id = ++timers_armed;
  auto owner = self->shared_from_this();
  auto timer = env->clock->After(loop, d, [owner, &list, id, ev](bool due) {
    if (!due) return;
    auto& i = *owner->impl_;
    list.remove_if([id](const Wait& w) { return w.id == id; });
    i.Fire(ev);
  });
  list.push_back({id, std::move(timer)});
}

void FFproc::Impl::ArmTimer(std::unique_ptr<base::Clock::Timer>& t, std::chrono::nanoseconds d,
                            Event ev) {
  FFV_LOOP_ONLY(loop);
  auto owner = self->shared_from_this();
  t = env->clock->After(loop, d, [owner, ev](bool due) {
    if (due) owner->impl_->Fire(ev);
  });
}

void FFproc::Impl::Do(Step s) {
  FFV_LOOP_ONLY(loop);
  switch (s) {
    case Step::SkipStart:
    case Step::FailExists:
    case Step::Spawn:
    case Step::RemoteStart:
    case Step::StartMonitors:
    case Step::AnnounceStart:
    case Step::StartReading:
    case Step::FinishStart:
    case Step::FailStart:
    case Step::ResendStart:
    case Step::FinishResend:
      return DoStartStep(s);
    case Step::StopMonitors:
    case Step::SendTerm:
    case Step::ArmTermWait:
    case Step::SendKill:
    case Step::WaitForEnd:
    case Step::FailNoCmd:
    case Step::FailNoChild:
    case Step::RemoteStop:
    case Step::FinishStop:
    case Step::ArmGrace:
    case Step::ClosePipes:
      return DoStopStep(s);
    case Step::PublishStopped:
    case Step::PublishExit:
    case Step::PublishFailure:
    case Step::ClearCmd:
    case Step::EndWaiters:
      return DoEndStep(s);
    case Step::NoteCrash:
    case Step::AddRestart:
    case Step::ArmRestart:
    case Step::NoteLimit:
    case Step::ArmPause:
    case Step::ClearHistory:
    case Step::RequestStart:
    case Step::CancelWaits:
      return DoRestartStep(s);
  }
}

// The start of a run, local or on a child server, and the start sent again.
void FFproc::Impl::DoStartStep(Step s) {
  FFV_LOOP_ONLY(loop);
  switch (s) {
    case Step::SkipStart:
      base::log::Debug("Skip start for inactive process", {{"name", Name()}});
      return EndStart({});
    case Step::FailExists:
      base::log::Debug("Process already exist", {{"name", Name()}});
      return EndStart(base::Error::New("process already exist"));
    case Step::Spawn:
      return BuildAndSpawn();
    case Step::RemoteStart:
      return BuildAndStartRemote();
    case Step::StartMonitors:
      if (!monitors) {
        monitors = ffmonitor::ProcessMonitors::NewProcessMonitors(
            self->weak_from_this(),
            ffmonitor::MonitorEnv{&loop, env->monitor_timings, env->read_proc, env->clock});
      }
      Flush();  // the monitors read the run's pid from the view
      monitors->Start(desc->Monitoring);
      return;
    case Step::AnnounceStart: {
      std::string line = JoinArgs(*cmd);
      base::log::Info("Process started", {{"name", Name()}, {"cmd", line}});
      return Publish(ffmsg::EventStarted, "Process started: " + line);
    }
    case Step::StartReading:
      return run->Begin();
    case Step::FinishStart:
      return EndStart({});
    case Step::FailStart:
      return EndStart(std::exchange(start_err, {}));
    case Step::ResendStart:
      base::log::Println("Try to start process on remote server");
      return SendRemoteStart(*desc, *cmd, true);
    case Step::FinishResend:
      return EndStart(std::exchange(resend_err, {}));
    default:
      return;
  }
}

// The stop of a run: its signals and their timers, the remote stop, the
// waiting "Stop" action and the pipes after the exit.
void FFproc::Impl::DoStopStep(Step s) {
  FFV_LOOP_ONLY(loop);
  switch (s) {
    case Step::StopMonitors:
      if (monitors) monitors->Stop();
      return;
    case Step::SendTerm: {
      // SIGTERM lets ffmpeg finish its output files; SIGKILL follows after the wait.
      int e = run->Signal(SIGTERM);
      if (e != 0 && e != ESRCH) return EndStop(base::Error::New(base::ErrnoText(e)));
      base::log::Debug("Process killed, waiting for exit", {{"name", Name()}});
      return;
    }
    case Step::ArmTermWait:
      return ArmTimer(term_timer, env->timings.StopWait, Event::TermTimeout);
    case Step::SendKill:
      run->Signal(SIGKILL);
      return;
    case Step::WaitForEnd: {
      if (!stop_done) return;  // the stop of a deleted stream: nobody waits
      uint64_t id = ++timers_armed;
      auto owner = self->shared_from_this();
      auto timer = env->clock->At(loop, stop_deadline, [owner, id](bool due) {
        if (!due) return;
        auto& i = *owner->impl_;
        // The run may have ended in the same turn as the deadline came: its
        // waiters are answered then, and once only.
        auto it = std::find_if(i.stop_waiters.begin(), i.stop_waiters.end(),
                               [id](const StopWaiter& w) { return w.id == id; });
        if (it == i.stop_waiters.end()) return;
        base::log::Warn("Timed out waiting for process to exit before restart",
                        {{"name", i.Name()}});
        ActionDone done = std::move(it->done);
        i.stop_waiters.erase(it);
        done({});
      });
      stop_waiters.push_back({id, std::exchange(stop_done, nullptr), std::move(timer)});
      return;
    }
    case Step::FailNoCmd:
      base::log::Warn("Try to stop nil cmd process");
      return EndStop(base::Error::New("try to stop nil cmd process, process name: " + Name()));
    case Step::FailNoChild:
      base::log::Warn("Try to stop nil process");
      return EndStop(base::Error::New("try to stop nil process"));
    case Step::RemoteStop:
      return StopRemote();
    case Step::FinishStop:
      return EndStop(std::exchange(remote_stop_err, {}));
    case Step::ArmGrace:
      return ArmTimer(grace_timer, cmd ? cmd->WaitDelay : env->timings.PipeGrace,
                      Event::GraceExpired);
    case Step::ClosePipes:
      return run->CloseAfterDrain();
    default:
      return;
  }
}

// The end of a run: what it publishes, its command cleared and the stop
// waiters answered.
void FFproc::Impl::DoEndStep(Step s) {
  FFV_LOOP_ONLY(loop);
  switch (s) {
    // Whoever reacts to the end event (a push, a status request, a test)
    // must find the stream without a child already: the published pid goes
    // before the event, not after it with the rest of the run.
    case Step::PublishStopped:
      shown_pid = 0;
      WatchChild(0);
      Show();
      return Publish(ffmsg::EventEnded, "Process stopped");
    case Step::PublishExit: {
      std::string text = ExitText();
      shown_pid = 0;
      WatchChild(0);
      Show();
      return Publish(ffmsg::EventEnded, text);
    }
    case Step::PublishFailure:
      return Publish(ffmsg::EventEnded, start_err.Text());
    case Step::ClearCmd:
      term_timer.reset();
      grace_timer.reset();
      if (run) {
        run->Detach();
        run.reset();
      }
      SetCmd(nullptr, 0);
      return;
    case Step::EndWaiters: {
      auto waiters = std::move(stop_waiters);
      stop_waiters.clear();
      for (auto& w : waiters) w.deadline.reset();
      EndStop({});
      for (auto& w : waiters) w.done({});
      return;
    }
    default:
      return;
  }
}

// After an unasked end: the restart wait, the restart limit and its pause.
void FFproc::Impl::DoRestartStep(Step s) {
  FFV_LOOP_ONLY(loop);
  switch (s) {
    case Step::NoteCrash:
      base::log::Debug("Restart process after crash", {{"name", Name()}});
      return;
    case Step::AddRestart:
      restart_history.AddRestart(env->clock->Wall());
      return;
    case Step::ArmRestart:
      return ArmWait(restart_waits, env->timings.RestartTimeUnit * desc->RestartTime,
                     Event::RestartDue);
    case Step::NoteLimit:
      base::log::Warn("Restart limit ended", {{"name", Name()}});
      return Publish(ffmsg::EventLog,
                     "Restart limit ended, process not restarted, wait for 60 minutes");
    case Step::ArmPause:
      return ArmWait(pause_waits, env->timings.RestartLimitPause, Event::PauseOver);
    case Step::ClearHistory:
      restart_history.Clear();
      return;
    case Step::RequestStart:
      return self->StartProc();
    case Step::CancelWaits:
      restart_waits.clear();
      pause_waits.clear();
      return;
    default:
      return;
  }
}

}  // namespace ffrule::ffprocess
