// The record of a stream and the driver of its supervision: requests queue
// actions; the actions, the child's I/O and the timers feed events to the
// state machine (supervisor.h) on the stream's loop, and the steps it
// returns are carried out here.
#include "ffrule/ffprocess/ffproc.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <csignal>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <vector>

#include "base/command.h"
#include "base/log.h"
#include "ffrule/ffmonitor/ffmonitor.h"
#include "ffrule/ffprocess/child.h"
#include "ffrule/ffprocess/limitcounter.h"
#include "ffrule/ffprocess/procstats.h"
#include "ffrule/ffprocess/queryexecutor.h"
#include "ffrule/ffprocess/run_io.h"
#include "ffrule/messagebroker/messagebroker.h"

namespace ffrule::ffprocess {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

std::string ValuesText(const ffprofile::variables::VariablesValueMap& vv) {
  std::string s = "{[";
  for (size_t i = 0; i < vv.Values.size(); i++) {
    if (i) s += ' ';
    s += "{" + vv.Values[i].Name + " " + vv.Values[i].Value + "}";
  }
  return s + "]}";
}

asio::steady_timer::duration Ticks(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<asio::steady_timer::duration>(d);
}

// Restarts waiting in the queue: none, one of a trigger ("Stop", "Start"),
// or one that also plans the cron jobs again ("CheckCronJobs" after it).
enum : int { kNoRestart = 0, kTriggerRestart = 1, kFullRestart = 2 };

// A line about a failed reading of a child's state. Out of descriptors,
// every reading of every running stream fails alike, twice a second (the
// list push) and on every status request: a thousand lines a second that
// say one thing. Those are written once per kShortageNote for the whole
// service; any other failure is written each time.
void StateReadError(const std::string& text) {
  static const std::string kMfile = base::ErrnoText(EMFILE);
  static const std::string kNfile = base::ErrnoText(ENFILE);
  if (text.find(kMfile) != std::string::npos || text.find(kNfile) != std::string::npos) {
    constexpr int64_t kShortageNote = 10'000;  // ms
    static std::atomic<int64_t> noted{std::numeric_limits<int64_t>::min() / 2};
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    int64_t last = noted.load(std::memory_order_relaxed);
    if (now - last < kShortageNote ||
        !noted.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      return;
    }
  }
  base::log::Println(text);
}

}  // namespace

struct FFproc::Impl {
  Impl(FFproc* s, std::shared_ptr<Engine> e, std::shared_ptr<const ProcDesc> d)
      : self(s),
        env(std::move(e)),
        loop(env->runtime.LoopForStream(d->Id)),
        server_id(d->ServerId),
        restart_history(env->timings.RestartWindow),
        desc(std::move(d)),
        active(desc->IsActive),
        term_timer(loop),
        grace_timer(loop) {}

  // Constant after construction
  FFproc* const self;
  const std::shared_ptr<Engine> env;
  asio::io_context& loop;
  const int64_t server_id;  // the description's at creation: where the stream runs
  std::shared_ptr<QueryExecutor> qe;
  std::shared_ptr<messagebroker::Broker<ffmsg::LogMsg>> broker;
  std::shared_ptr<planner::FFcron> cron;
  mutable LimitCounter restart_history;  // locks itself

  // The current description, replaced whole; guarded by desc_mu.
  mutable std::mutex desc_mu;
  std::shared_ptr<const ProcDesc> desc;

  // Written by any request, read by the loop; through SetActive, which
  // tells the lists.
  std::atomic<bool> active;
  void SetActive(bool on) {
    active = on;
    env->ListChanged();
  }
  // Counts the callers' asks to make the stream active or inactive, so that
  // a stop's queued step knows whether a newer ask came after it.
  // ask_mu makes the stop's compare-and-clear one step against a new ask:
  // a start asked between its compare and its clear would be lost.
  std::mutex ask_mu;
  uint64_t active_asks = 0;  // guarded by ask_mu
  uint64_t AskActive(bool on) {
    std::lock_guard lock(ask_mu);
    SetActive(on);
    return ++active_asks;
  }
  // Clears the active flag unless an ask came after `ask`.
  void UnaskActive(uint64_t ask) {
    std::lock_guard lock(ask_mu);
    if (active_asks == ask) SetActive(false);
  }
  std::atomic<bool> closing{false};
  std::atomic<bool> closed_view{false};  // the loop has taken the close
  std::atomic<int> restart_queued{kNoRestart};

  // What the loop publishes for readers on other threads.
  std::atomic<int> code_view{StateNew};
  std::atomic<uint8_t> phase_view{static_cast<uint8_t>(Phase::Idle)};
  std::atomic<int> pid_view{0};
  mutable std::mutex view_mu;
  std::string cmd_text;  // guarded by view_mu: StringWOPath of the command, "" for none

  // GetState's cached metrics handle; stats_held lets an idle stream answer
  // without the lock.
  std::mutex stats_mu;
  std::optional<ProcStats> proc_stats;  // guarded by stats_mu
  std::atomic<bool> stats_held{false};

  // The trigger guard: the live trigger set.
  mutable std::mutex trigger_mu;
  std::shared_ptr<triggers::StreamTriggers> triggers;

  // ---- loop only -------------------------------------------------------
  Phase phase = Phase::Idle;
  int code = StateNew;
  bool closed = false;
  std::shared_ptr<Command> cmd;
  std::shared_ptr<RunIO> run;
  std::unique_ptr<ffmonitor::ProcessMonitors> monitors;
  // The "Start" action under way: how it ends.
  ActionDone start_done;
  bool start_ends_restart = false;
  bool start_resend = false;  // from the child server's link coming up
  base::Error start_err;
  base::Error resend_err;
  // The "Stop" action under way and those waiting for the run's end.
  ActionDone stop_done;
  SteadyTime stop_deadline{};
  struct StopWaiter {
    ActionDone done;
    std::shared_ptr<asio::steady_timer> deadline;
  };
  std::list<StopWaiter> stop_waiters;
  base::Error remote_stop_err;
  asio::steady_timer term_timer;
  asio::steady_timer grace_timer;
  std::list<std::shared_ptr<asio::steady_timer>> restart_waits;
  std::list<std::shared_ptr<asio::steady_timer>> pause_waits;
  std::deque<Event> events;
  bool firing = false;

  std::shared_ptr<const ProcDesc> Desc() const {
    std::lock_guard lock(desc_mu);
    return desc;
  }
  std::string Name() const { return Desc()->Name; }
  void Publish(int event, std::string text) {
    broker->Publish(ffmsg::LogMsg{event, std::move(text)});
  }

  // ---- requests (any thread) ---------------------------------------------
  void AddAction(QueryAction fn, const char* name, std::chrono::nanoseconds delay = {}) {
    qe->AddAction(Action{std::move(fn), name, delay});
  }
  void QueueStart(std::chrono::nanoseconds delay, bool ends_restart = false, bool resend = false);
  void QueueStop();
  void QueueCheckCronJobs();
  // A restart of `kind`, merged into one already queued or under way.
  void Restart(int kind, const ffmsg::LogMsg* msg);

  // ---- the loop ----------------------------------------------------------
  void Fire(Event e);
  Facts CurrentFacts(Event e) const;
  void Do(Step s);
  void SetCmd(std::shared_ptr<Command> c, int pid);
  void EndStart(base::Error err);
  void EndStop(base::Error err);
  // The command of a run, held as the record's; null (StartFailed fired)
  // when it cannot be built.
  std::shared_ptr<Command> BuildCommand(const ProcDesc& d);
  void BuildAndSpawn();
  void BuildAndStartRemote();
  // The application path to send: the profile's alternative application on
  // the child, else the child's main one; "" (the child's own) when the
  // registry knows neither.
  std::string RemotePath(RemoteServers& servers, const ProcDesc& d) const;
  // Asks the child server to start `c`; Started or StartFailed follows, or
  // Resent for a start sent again.
  void SendRemoteStart(const ProcDesc& d, const Command& c, bool resend);
  void StopRemote();
  std::string ExitText() const;
  void ArmWait(std::list<std::shared_ptr<asio::steady_timer>>& list, std::chrono::nanoseconds d,
               Event ev);
  void consumeTriggerMessage(const ffmsg::LogMsg& msg);
};

namespace {

// Reports a run's I/O to its record; the run holds it, and through it the
// record, until the run has ended.
class RunSink : public RunIO::Sink {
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

// ---- requests ----------------------------------------------------------------

void FFproc::Impl::QueueStart(std::chrono::nanoseconds delay, bool ends_restart, bool resend) {
  auto owner = self->shared_from_this();
  AddAction(
      [owner, ends_restart, resend](const ActionContext&, ActionDone done) {
        auto& d = *owner->impl_;
        base::log::Debug("Start process - wait stop blocking", {{"name", d.Name()}});
        base::log::Debug("Start process", {{"name", d.Name()}});
        d.start_done = std::move(done);
        d.start_ends_restart = ends_restart;
        d.start_resend = resend;
        d.Fire(Event::Start);
      },
      "Start", delay);
}

void FFproc::Impl::QueueStop() {
  auto owner = self->shared_from_this();
  AddAction(
      [owner](const ActionContext& ctx, ActionDone done) {
        auto& d = *owner->impl_;
        base::log::Info("Stop process", {{"name", d.Name()}});
        d.stop_done = std::move(done);
        d.stop_deadline = ctx.Deadline;
        d.Fire(Event::Stop);
      },
      "Stop");
}

void FFproc::Impl::QueueCheckCronJobs() {
  auto owner = self->shared_from_this();
  AddAction(SyncAction([owner](const ActionContext&) {
              auto& d = *owner->impl_;
              auto desc = d.Desc();
              base::log::Debug("Preparate action: Check cron jobs", {{"name", desc->Name}});
              auto err = d.cron->CheckCronJobs(desc->Actions);
              d.env->ListChanged();  // the next cron time
              return err;
            }),
            "CheckCronJobs");
}

void FFproc::Impl::Restart(int kind, const ffmsg::LogMsg* msg) {
  int queued = restart_queued.load();
  while (true) {
    if (queued >= kind) return;  // merged into the restart already queued
    if (restart_queued.compare_exchange_weak(queued, kind)) break;
  }
  if (msg) broker->Publish(*msg);
  if (queued == kNoRestart) {
    base::log::Debug("Add action to query: Stop process", {{"name", Name()}});
    QueueStop();
    if (kind == kFullRestart) {
      AskActive(true);
      base::log::Debug("Add action to query: Start process", {{"name", Name()}});
    }
    QueueStart({}, true);
  } else {
    // A trigger's restart is queued: this one also makes the stream active
    // and plans its jobs again after the start.
    AskActive(true);
  }
  if (kind == kFullRestart) QueueCheckCronJobs();
}

void FFproc::Impl::consumeTriggerMessage(const ffmsg::LogMsg& msg) {
  if (msg.Event != ffmsg::EventLog || msg.Text.empty()) return;
  bool hit = false;
  {
    std::lock_guard lock(trigger_mu);
    hit = triggers && triggers->Check(msg.Text);
  }
  if (!hit) return;
  base::log::Debug("Triggered:", {{"msg", msg.Text}});
  // Stop then start, is_active unchanged: an inactive stream only stops.
  Restart(kTriggerRestart, nullptr);
}

// ---- the supervision, on the loop ----------------------------------------------

Facts FFproc::Impl::CurrentFacts(Event e) const {
  Facts f;
  f.code = code;
  f.active = active.load();
  f.has_cmd = cmd != nullptr;
  f.remote = server_id != 0;
  f.has_child = run != nullptr;
  f.exited = run && run->Exited();
  f.pipes_closed = run && run->PipesClosed();
  f.closed = closed;
  f.resend = e == Event::Start && start_resend;
  f.restart_pending = !restart_waits.empty();
  f.pause_pending = !pause_waits.empty();
  if (e == Event::ChildExited || e == Event::PipesClosed) {
    auto d = Desc();
    f.no_restart = d->RestartTime < 0;
    f.limit_reached =
        !f.no_restart && d->RestartLimit > 0 && restart_history.IsLimitEnded(d->RestartLimit);
  }
  return f;
}

void FFproc::Impl::Fire(Event e) {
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
    phase = t.phase;
    code = t.code;
    phase_view.store(static_cast<uint8_t>(phase), std::memory_order_release);
    code_view.store(code, std::memory_order_release);
    for (Step s : t) Do(s);
  }
  firing = false;
}

void FFproc::Impl::SetCmd(std::shared_ptr<Command> c, int pid) {
  std::string text = c ? StringWOPath(*c) : std::string();
  cmd = std::move(c);
  pid_view.store(cmd ? pid : 0, std::memory_order_release);
  env->ListChanged();
  std::lock_guard lock(view_mu);
  cmd_text = std::move(text);
}

void FFproc::Impl::EndStart(base::Error err) {
  if (start_ends_restart) restart_queued = kNoRestart;
  start_ends_restart = false;
  start_resend = false;
  if (auto done = std::move(start_done)) {
    start_done = nullptr;
    done(std::move(err));
  }
}

void FFproc::Impl::EndStop(base::Error err) {
  if (auto done = std::move(stop_done)) {
    stop_done = nullptr;
    done(std::move(err));
  }
}

std::shared_ptr<Command> FFproc::Impl::BuildCommand(const ProcDesc& d) {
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
  auto c = BuildCommand(*Desc());
  if (!c) return;
  if (c->LookErr) {
    start_err = base::Wrap("error on start cmd process", c->LookErr);
    return Fire(Event::StartFailed);
  }
  auto [child, serr] = Spawn(c->Path, c->Args);
  if (serr) {
    start_err = serr;
    return Fire(Event::StartFailed);
  }
  auto [made, rerr] =
      RunIO::Make(loop, child, std::make_shared<RunSink>(self->shared_from_this(), this), env->log);
  if (rerr) {
    start_err = rerr;
    return Fire(Event::StartFailed);
  }
  run = std::move(made);
  SetCmd(c, child.pid);
  Fire(Event::Started);
}

std::string FFproc::Impl::RemotePath(RemoteServers& servers, const ProcDesc& d) const {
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
  auto owner = self->shared_from_this();
  // The answer comes back on the stream's loop as the event it stands for.
  auto finish = [owner, resend](base::Error cause) {
    base::Error result;
    if (cause) result = base::Errorf("error on start process on server: {}", cause.Text());
    auto& i = *owner->impl_;
    runtime::Runtime::PostNow(i.loop, [owner, resend, result] {
      auto& i = *owner->impl_;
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
  auto d = Desc();
  auto c = BuildCommand(*d);
  if (!c) return;
  base::log::Println("Try to start process on remote server");
  SendRemoteStart(*d, *c, false);
}

void FFproc::Impl::StopRemote() {
  base::log::Println(fmt::format("Try to stop process [{}] on remote server", Name()));
  auto owner = self->shared_from_this();
  auto finish = [owner](base::Error cause) {
    base::Error result;
    if (cause) result = base::Errorf("error on stop process on server: {}", cause.Text());
    auto& i = *owner->impl_;
    runtime::Runtime::PostNow(i.loop, [owner, result] {
      auto& i = *owner->impl_;
      i.remote_stop_err = result;
      i.Fire(Event::StopDone);
    });
  };
  std::shared_ptr<const Command> stop_cmd = cmd;
  if (!stop_cmd) {
    auto [built, err] = Desc()->makeStartComand(*env->profiles);
    if (err) return finish(err);
    stop_cmd = std::make_shared<Command>(std::move(built));
  }
  auto servers = env->remote.Get();
  if (!servers) return finish(base::Error::New("server not found"));
  servers->StopProcess(server_id, StringWOPath(*stop_cmd), std::move(finish));
}

std::string FFproc::Impl::ExitText() const {
  int pid = run ? run->Pid() : 0;
  const std::string err = run ? run->WaitError() : std::string();
  if (err.empty()) return pid > 0 ? fmt::format("Process #{} exited", pid) : "Process exited";
  return pid > 0 ? fmt::format("Process #{} exited with error: {}", pid, err)
                 : fmt::format("Process exited with error: {}", err);
}

void FFproc::Impl::ArmWait(std::list<std::shared_ptr<asio::steady_timer>>& list,
                           std::chrono::nanoseconds d, Event ev) {
  auto timer = std::make_shared<asio::steady_timer>(loop, Ticks(d));
  list.push_back(timer);
  auto owner = self->shared_from_this();
  timer->async_wait([owner, timer, &list, ev](const boost::system::error_code& ec) {
    if (ec) return;
    auto& i = *owner->impl_;
    list.remove(timer);
    i.Fire(ev);
  });
}

void FFproc::Impl::Do(Step s) {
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
            ffmonitor::MonitorEnv{&loop, env->monitor_timings, env->read_proc});
      }
      monitors->Start(Desc()->Monitoring);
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
    case Step::ArmTermWait: {
      term_timer.expires_after(Ticks(env->timings.StopWait));
      auto owner = self->shared_from_this();
      term_timer.async_wait([owner](const boost::system::error_code& ec) {
        if (!ec) owner->impl_->Fire(Event::TermTimeout);
      });
      return;
    }
    case Step::SendKill:
      run->Signal(SIGKILL);
      return;
    case Step::WaitForEnd: {
      if (!stop_done) return;  // the stop of a deleted stream: nobody waits
      auto timer = std::make_shared<asio::steady_timer>(loop);
      timer->expires_at(stop_deadline);
      stop_waiters.push_back({std::exchange(stop_done, nullptr), timer});
      auto it = std::prev(stop_waiters.end());
      auto owner = self->shared_from_this();
      timer->async_wait([owner, it](const boost::system::error_code& ec) {
        if (ec) return;
        auto& i = *owner->impl_;
        base::log::Warn("Timed out waiting for process to exit before restart",
                        {{"name", i.Name()}});
        ActionDone done = std::move(it->done);
        i.stop_waiters.erase(it);
        done({});
      });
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
    case Step::ArmGrace: {
      grace_timer.expires_after(Ticks(cmd ? cmd->WaitDelay : env->timings.PipeGrace));
      auto owner = self->shared_from_this();
      grace_timer.async_wait([owner](const boost::system::error_code& ec) {
        if (!ec) owner->impl_->Fire(Event::GraceExpired);
      });
      return;
    }
    case Step::ClosePipes:
      return run->CloseAfterDrain();
    // Whoever reacts to the end event (a push, a status request, a test)
    // must find the stream without a child already: the published pid goes
    // before the event, not after it with the rest of the run.
    case Step::PublishStopped:
      pid_view.store(0, std::memory_order_release);
      return Publish(ffmsg::EventEnded, "Process stopped");
    case Step::PublishExit: {
      std::string text = ExitText();
      pid_view.store(0, std::memory_order_release);
      return Publish(ffmsg::EventEnded, text);
    }
    case Step::ClearCmd:
      term_timer.cancel();
      grace_timer.cancel();
      if (run) {
        run->Detach();
        run.reset();
      }
      SetCmd(nullptr, 0);
      return;
    case Step::EndWaiters: {
      auto waiters = std::move(stop_waiters);
      stop_waiters.clear();
      for (auto& w : waiters) w.deadline->cancel();
      EndStop({});
      for (auto& w : waiters) w.done({});
      return;
    }
    case Step::NoteCrash:
      base::log::Debug("Restart process after crash", {{"name", Name()}});
      return;
    case Step::AddRestart:
      restart_history.AddRestart();
      return;
    case Step::ArmRestart:
      return ArmWait(restart_waits, env->timings.RestartTimeUnit * Desc()->RestartTime,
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
      for (auto& t : restart_waits) t->cancel();
      for (auto& t : pause_waits) t->cancel();
      restart_waits.clear();
      pause_waits.clear();
      return;
    case Step::ResendStart:
      base::log::Println("Try to start process on remote server");
      return SendRemoteStart(*Desc(), *cmd, true);
    case Step::FinishResend:
      return EndStart(std::exchange(resend_err, {}));
  }
}

// ---- FFproc ----------------------------------------------------------------------

FFproc::FFproc() = default;
FFproc::~FFproc() = default;

base::Result<std::shared_ptr<FFproc>> FFproc::MakeFFProc(std::shared_ptr<const ProcDesc> desc,
                                                         std::shared_ptr<Engine> env) {
  std::shared_ptr<FFproc> p(new FFproc());
  p->impl_ = std::make_unique<Impl>(p.get(), std::move(env), std::move(desc));
  auto& d = *p->impl_;
  d.qe = QueryExecutor::NewQueryExecutor(d.loop, d.env->timings.ActionDeadline);
  d.broker = messagebroker::Broker<ffmsg::LogMsg>::New();
  if (d.desc->Triggers) d.triggers = d.desc->Triggers->MakeStreamTriggers(*d.env->triggers);
  std::weak_ptr<FFproc> weak = p;
  d.broker->Subscribe([weak](const ffmsg::LogMsg& m) {
    if (auto s = weak.lock()) s->impl_->consumeTriggerMessage(m);
  });
  // The plan's callbacks only queue actions; they hold the record weakly, so
  // a due job of a dropped stream does nothing.
  d.cron = planner::FFcron::NewCron(d.env->cron);
  auto call = [weak](void (FFproc::*fn)()) {
    return [weak, fn] {
      if (auto s = weak.lock()) ((*s).*fn)();
    };
  };
  d.cron->AddCallback(planner::ActionStart, call(&FFproc::StartProc));
  d.cron->AddCallback(planner::ActionStop, call(&FFproc::StopProc));
  d.cron->AddCallback(planner::ActionRestart, call(&FFproc::RestartProcess));
  if (d.active) (void)d.cron->PrepareProcessAction(d.desc->Actions);
  return {p, {}};
}

void FFproc::StartProc() {
  if (impl_->closing) return;
  impl_->AskActive(true);
  base::log::Debug("Add action to query: Start process", {{"name", impl_->Name()}});
  impl_->QueueStart({});
  impl_->QueueCheckCronJobs();
}

void FFproc::StartProcAgainOnServer() {
  if (impl_->closing) return;
  impl_->AskActive(true);
  base::log::Debug("Add action to query: Start process", {{"name", impl_->Name()}});
  impl_->QueueStart({}, false, true);
  impl_->QueueCheckCronJobs();
}

void FFproc::StartIfActive(std::chrono::nanoseconds delay) {
  if (!impl_->active) return;
  base::log::Debug("On start: Add action to query: Start process", {{"name", impl_->Name()}});
  impl_->QueueStart(delay);
  impl_->QueueCheckCronJobs();
}

void FFproc::StopProc() {
  base::log::Debug("Add action to query: Stop process", {{"name", impl_->Name()}});
  impl_->QueueStop();
}

void FFproc::StopProcessAndUnactive() {
  const uint64_t ask = impl_->AskActive(false);
  base::log::Debug("Add action to query: Stop process and unactive", {{"name", impl_->Name()}});
  StopProc();
  // A start under way when this stop came makes the stream active as it
  // completes; the stop, asked later, has the last word, unless a newer ask
  // (a start after this stop) came since.
  auto cron = impl_->cron;
  std::weak_ptr<FFproc> weak = weak_from_this();
  impl_->AddAction(SyncAction([cron, weak, ask](const ActionContext&) {
                     auto owner = weak.lock();
                     if (owner) owner->impl_->UnaskActive(ask);
                     cron->StopAllJobs();
                     if (owner) owner->impl_->env->ListChanged();  // no next cron time
                     return base::Error{};
                   }),
                   "StopAllCronJobs");
}

std::optional<int> FFproc::GetPID() const {
  int pid = impl_->pid_view.load(std::memory_order_acquire);
  if (pid <= 0) return std::nullopt;
  return pid;
}

int64_t FFproc::ProcessID() const { return impl_->Desc()->Id; }
std::string FFproc::ProcessName() const { return impl_->Name(); }

void FFproc::RestartProcess() {
  if (impl_->closing) return;
  impl_->Restart(kFullRestart, nullptr);
}

void FFproc::RestartProcessWithMsg(const ffmsg::LogMsg& msg) {
  if (impl_->closing) return;
  impl_->Restart(kFullRestart, &msg);
}

std::function<void()> FFproc::SubscribeMessages(std::function<void(const ffmsg::LogMsg&)> handler) {
  if (!impl_->broker) return [] {};
  return impl_->broker->Subscribe(std::move(handler));
}

std::string FFproc::CmdString() const {
  std::lock_guard lock(impl_->view_mu);
  return impl_->cmd_text;
}

bool FFproc::IsActive() const { return impl_->active.load(); }
void FFproc::PrepareToDelete() { impl_->Desc()->PrepareToDelete(*impl_->env->ports); }

std::optional<ProcessState> FFproc::GetState() {
  auto& d = *impl_;
  if (d.pid_view.load(std::memory_order_acquire) <= 0 &&
      !d.stats_held.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  int pid = GetPID().value_or(0);
  std::lock_guard lock(d.stats_mu);
  auto& stats = d.proc_stats;
  if (pid <= 0) {
    stats.reset();
    d.stats_held.store(false, std::memory_order_release);
    return std::nullopt;
  }
  if (!stats || stats->Pid() != pid) {
    auto [h, err] = ProcStats::New(pid);
    if (err) {
      StateReadError(fmt::format("Process pid #{}, {}", pid, err.Text()));
      stats.reset();
      d.stats_held.store(false, std::memory_order_release);
      return std::nullopt;
    }
    stats = h;
    d.stats_held.store(true, std::memory_order_release);
  }
  ProcessState st;
  st.PID = pid;
  // One reading of the child's stat file gives all three values; when it
  // fails, each of the three is reported as failed, as three readings would.
  auto [sample, serr] = stats->Take();
  if (serr) {
    StateReadError("CPU Usage: " + serr.Text());
    StateReadError("Memory Usage: " + serr.Text());
  }
  st.CPU = sample.cpu;
  st.RSS = sample.rss;
  st.VMS = sample.vms;
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t created = sample.created_ms;
  if (base::Error terr = serr ? serr : sample.created_err) {
    // Without a start time the uptime reads 0:00:00; the other values stand.
    StateReadError("Uptime: " + terr.Text());
    created = now_ms;
  }
  st.Uptime = formatDuration(std::chrono::milliseconds(now_ms - created));
  return st;
}

int FFproc::State() const { return impl_->code_view.load(std::memory_order_acquire); }

Phase FFproc::RunPhase() const {
  return static_cast<ffprocess::Phase>(impl_->phase_view.load(std::memory_order_acquire));
}

std::shared_ptr<const ProcDesc> FFproc::Desc() const { return impl_->Desc(); }

const ProcDesc& FFproc::DescHeld() const { return *impl_->desc; }

void FFproc::SetDesc(std::shared_ptr<const ProcDesc> desc) {
  {
    std::lock_guard lock(impl_->desc_mu);
    impl_->desc = std::move(desc);
  }
  impl_->env->ListChanged();
}

const std::shared_ptr<planner::FFcron>& FFproc::Jobs() const { return impl_->cron; }

namespace {
// Under the trigger guard: the description is replaced, the live set changed.
template <typename OnDesc, typename OnLive>
void ChangeTrigger(FFproc& p, std::mutex& guard, std::shared_ptr<triggers::StreamTriggers>& live,
                   OnDesc&& on_desc, OnLive&& on_live) {
  std::lock_guard lock(guard);
  if (!live) live = std::make_shared<triggers::StreamTriggers>();
  auto next = std::make_shared<ProcDesc>(*p.Desc());
  if (!next->Triggers) next->Triggers.emplace();
  on_desc(*next->Triggers);
  p.SetDesc(std::move(next));
  on_live(*live);
}
}  // namespace

void FFproc::SetTrigger(int64_t id) {
  base::log::Debug("SetTrigger:", {{"id", id}});
  const triggers::TriggerRegistry& registry = *impl_->env->triggers;
  ChangeTrigger(
      *this, impl_->trigger_mu, impl_->triggers,
      [&](triggers::StreamTriggersDesc& d) { d.SetTrigerId(id, registry); },
      [&](triggers::StreamTriggers& t) { t.SetTrigerId(id, registry); });
}

void FFproc::UnSetTrigger(int64_t id) {
  base::log::Debug("UnSetTrigger:", {{"id", id}});
  ChangeTrigger(
      *this, impl_->trigger_mu, impl_->triggers,
      [&](triggers::StreamTriggersDesc& d) { d.UnSetTrigerId(id); },
      [&](triggers::StreamTriggers& t) { t.UnSetTrigerId(id); });
}

std::shared_ptr<triggers::StreamTriggers> FFproc::Triggers() const {
  std::lock_guard lock(impl_->trigger_mu);
  return impl_->triggers;
}

void FFproc::Close() {
  if (impl_->closing.exchange(true)) return;
  impl_->qe->Close();
  auto owner = shared_from_this();
  runtime::Runtime::PostNow(impl_->loop, [owner] {
    auto& d = *owner->impl_;
    d.closed = true;
    d.Fire(Event::Close);
    d.closed_view.store(true, std::memory_order_release);
  });
}

bool FFproc::Ended() const {
  return impl_->closed_view.load(std::memory_order_acquire) &&
         impl_->pid_view.load(std::memory_order_acquire) == 0;
}

}  // namespace ffrule::ffprocess
