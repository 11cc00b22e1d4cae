// The engine's event-loop code: the actions of a stream, the local run
// (spawn, output lines, exit watch, pipe grace) and the restart after an exit.
#include "ffrule/ffprocess/ffproc.h"

#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <vector>

#include "base/log.h"
#include "ffrule/ffmonitor/ffmonitor.h"
#include "ffrule/ffprocess/child.h"
#include "ffrule/ffprocess/limitcounter.h"
#include "ffrule/ffprocess/procstats.h"
#include "ffrule/ffprocess/queryexecutor.h"
#include "ffrule/ffprocess/remote.h"
#include "ffrule/ffprocess/timings.h"
#include "ffrule/messagebroker/messagebroker.h"
#include "ffrule/runtime/runtime.h"

namespace ffrule::ffprocess {

namespace asio = boost::asio;
using runtime::Runtime;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr size_t kMaxLine = 1 << 20;  // longer lines are cut into pieces of this size
constexpr size_t kReadChunk = 1 << 16;
constexpr int kReadsPerWakeup = 4;  // then yield to other streams

std::string ValuesText(const ffprofile::variables::VariablesValueMap& vv) {
  std::string s = "{[";
  for (size_t i = 0; i < vv.Values.size(); i++) {
    if (i) s += ' ';
    s += "{" + vv.Values[i].Name + " " + vv.Values[i].Value + "}";
  }
  return s + "]}";
}

}  // namespace

// A one-shot completion signal (the run's cmdDone): Close once, wait with a
// deadline from any thread.
class DoneSignal : public std::enable_shared_from_this<DoneSignal> {
 public:
  // Calls cb(true) once closed, or cb(false) at the deadline, on the loop.
  void AsyncWait(SteadyTime deadline, std::function<void(bool)> cb) {
    std::lock_guard lock(mu_);
    if (closed_) {
      asio::post(Runtime::Io(), [cb = std::move(cb)] { cb(true); });
      return;
    }
    auto w = std::make_shared<Waiter>(Runtime::Io());
    w->cb = std::move(cb);
    w->timer.expires_at(deadline);
    w->timer.async_wait([w, self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->mu_);
        if (w->fired) return;
        w->fired = true;
        self->waiters_.erase(w);
      }
      w->cb(false);
    });
    waiters_.insert(w);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& w : waiters_) {
      w->fired = true;
      w->timer.cancel();
      asio::post(Runtime::Io(), [cb = std::move(w->cb)] { cb(true); });
    }
    waiters_.clear();
  }

 private:
  struct Waiter {
    explicit Waiter(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;  // used under the signal's mu_
    std::function<void(bool)> cb;
    bool fired = false;  // guarded by the signal's mu_
  };
  std::mutex mu_;
  bool closed_ = false;                         // guarded by mu_
  std::set<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
};

// Splits a pipe's bytes into lines ending at "\n", "\r\n" or a lone "\r";
// pieces of kMaxLine bytes are passed on as lines of their own.
class LineSplitter {
 public:
  template <typename Emit>
  void Feed(const char* p, size_t n, Emit&& emit) {
    const char* end = p + n;
    while (p < end) {
      if (last_cr_) {
        last_cr_ = false;
        if (*p == '\n') {
          p++;
          continue;
        }
      }
      const char* eol = std::find_if(p, end, [](char c) { return c == '\n' || c == '\r'; });
      size_t room = kMaxLine - pending_.size();
      if (static_cast<size_t>(eol - p) >= room) {
        pending_.append(p, room);
        p += room;
        emit(pending_);
        pending_.clear();
        continue;
      }
      pending_.append(p, eol);
      if (eol == end) break;
      last_cr_ = *eol == '\r';
      emit(pending_);
      pending_.clear();
      p = eol + 1;
    }
  }
  template <typename Emit>
  void Flush(Emit&& emit) {
    if (!pending_.empty()) emit(pending_);
    pending_.clear();
  }

 private:
  std::string pending_;
  bool last_cr_ = false;
};

class Run;

struct FFproc::Impl {
  FFproc* self = nullptr;
  // Constant after construction
  std::shared_ptr<ProcDesc> desc;
  int64_t server_id = 0;
  std::shared_ptr<QueryExecutor> qe;
  std::shared_ptr<messagebroker::Broker<ffmsg::LogMsg>> broker;
  std::shared_ptr<planner::FFcron> cron;
  LimitCounter restart_history;

  // The stream's mutex: held by a whole start, by a stop while it reads the
  // run, and by the end of a run. Guards the members below.
  std::mutex mu;
  int state = StateNew;
  std::shared_ptr<Command> cmd;
  std::shared_ptr<DoneSignal> cmd_done;
  std::shared_ptr<Run> run;
  std::unique_ptr<ffmonitor::ProcessMonitors> monitors;

  // A copy of cmd and the child's pid for readers that must not wait for a
  // start (GetPID, GetState, CmdString). Written together with cmd.
  mutable std::mutex view_mu;
  std::shared_ptr<const Command> view_cmd;
  int view_pid = 0;
  // The child's pid while there is a command (else 0), and whether stats are
  // held: an idle stream's state is answered without taking its locks, so
  // that concurrent status readers of a big table do not bounce them.
  std::atomic<int> live_pid{0};
  std::atomic<bool> stats_held{false};

  std::mutex stats_mu;
  std::optional<ProcStats> proc_stats;  // guarded by stats_mu

  // The trigger guard: the live set's pointer and the description's ids.
  mutable std::mutex trigger_mu;
  std::shared_ptr<triggers::StreamTriggers> triggers;

  // Restart waits, cancelled by Close.
  std::mutex timers_mu;
  bool closed = false;
  std::set<std::shared_ptr<asio::steady_timer>> timers;

  void SetCmd(std::shared_ptr<Command> c, int pid) {  // mu held
    cmd = c;
    std::lock_guard lock(view_mu);
    live_pid.store(c ? pid : 0, std::memory_order_release);
    view_cmd = std::move(c);
    view_pid = pid;
  }
  void Publish(int event, std::string text) { broker->Publish(ffmsg::LogMsg{event, std::move(text)}); }
  std::string Name() const { return desc->Name; }

  void AddAction(QueryAction fn, const char* name, std::chrono::nanoseconds delay = {}) {
    qe->AddAction(Action{std::move(fn), name, delay});
  }
  void QueueStart(std::chrono::nanoseconds delay);
  void QueueStop();
  void QueueCheckCronJobs() {
    auto name = Name();
    AddAction(SyncAction([name, cron = cron, actions = desc->Actions](const ActionContext&) {
                base::log::Debug("Preparate action: Check cron jobs", {{"name", name}});
                return cron->CheckCronJobs(actions);
              }),
              "CheckCronJobs");
  }

  base::Error queryStartProc();
  base::Error ffCmdStartLocal();
  base::Error ffCmdOnServerStart();
  base::Error ffCmdOnServerStop();
  void queryStopProc(const ActionContext& ctx, ActionDone done);
  void startMonitors() {  // mu held
    if (!monitors) monitors = ffmonitor::ProcessMonitors::NewProcessMonitors(self->weak_from_this());
    monitors->Start(desc->Monitoring);
  }
  void stopMonitors() {  // mu held
    if (monitors) monitors->Stop();
  }
  void restartProcess();
  void consumeTriggerMessage(const ffmsg::LogMsg& msg);
};

// One local run: the child, its two pipes, the exit watch and the pipe
// grace. All its handlers run on its strand.
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(std::shared_ptr<FFproc> owner, std::shared_ptr<Command> cmd, std::shared_ptr<DoneSignal> done,
      const SpawnedChild& child)
      : owner_(std::move(owner)),
        cmd_(std::move(cmd)),
        done_(std::move(done)),
        pid_(child.pid),
        strand_(asio::make_strand(Runtime::Io())),
        pipes_{asio::posix::stream_descriptor(strand_, child.out_fd),
               asio::posix::stream_descriptor(strand_, child.err_fd)},
        exit_(strand_, ::dup(child.pidfd)),
        grace_(strand_),
        pidfd_(child.pidfd) {}

  ~Run() {
    std::lock_guard lock(sig_mu_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  pid_t Pid() const { return pid_; }

  // Arms the readers and the exit watch.
  void Begin() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->ArmRead(0);
      self->ArmRead(1);
      self->exit_.async_wait(asio::posix::stream_descriptor::wait_read,
                             [self](const boost::system::error_code& ec) { self->OnExit(ec); });
    });
  }

  // The errno of sending `sig` to the child; ESRCH once it has been reaped.
  int Signal(int sig) {
    std::lock_guard lock(sig_mu_);
    return SignalChild(pidfd_, sig);
  }

 private:
  void ArmRead(int i) {
    pipes_[i].async_wait(asio::posix::stream_descriptor::wait_read,
                         [self = shared_from_this(), i](const boost::system::error_code& ec) {
                           self->OnReadable(i, ec);
                         });
  }

  void OnReadable(int i, const boost::system::error_code& ec) {
    if (ec || !pipes_[i].is_open()) return ReaderDone(i);
    static thread_local char buf[kReadChunk];
    for (int k = 0; k < kReadsPerWakeup; k++) {
      ssize_t n = ::read(pipes_[i].native_handle(), buf, sizeof buf);
      if (n > 0) {
        split_[i].Feed(buf, static_cast<size_t>(n), [&](const std::string& line) { PublishLine(line); });
        continue;
      }
      if (n == 0) return ReaderDone(i);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return ReaderDone(i);
    }
    ArmRead(i);
  }

  void PublishLine(const std::string& line) {
    if (line.empty()) return;
    owner_->impl_->Publish(ffmsg::EventLog, line);
  }

  void ReaderDone(int i) {
    if (reader_done_[i]) return;
    reader_done_[i] = true;
    split_[i].Flush([&](const std::string& line) { PublishLine(line); });
    boost::system::error_code ignored;
    pipes_[i].close(ignored);
    MaybeFinish();
  }

  void OnExit(const boost::system::error_code& ec) {
    {
      std::lock_guard lock(sig_mu_);
      wait_err_ = ec ? "wait: " + ec.message() : ReapChild(pidfd_);
      ::close(pidfd_);
      pidfd_ = -1;
    }
    exited_ = true;
    if (reader_done_[0] && reader_done_[1]) return MaybeFinish();
    // A descendant may still hold the pipes: close them after the grace.
    grace_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(cmd_->WaitDelay));
    grace_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      boost::system::error_code ignored;
      for (auto& p : self->pipes_) p.cancel(ignored);
      for (int i = 0; i < 2; i++) self->ReaderDone(i);
    });
  }

  void MaybeFinish() {
    if (finished_ || !exited_ || !reader_done_[0] || !reader_done_[1]) return;
    finished_ = true;
    grace_.cancel();
    boost::system::error_code ignored;
    exit_.close(ignored);
    Finish();
  }

  // The end of the run: its text after its last line, Cmd cleared, the
  // stop released and the restart begun, all but the last two under the
  // stream's mutex.
  void Finish() {
    auto owner = std::move(owner_);
    auto& d = *owner->impl_;
    int noted;
    {
      std::lock_guard lock(d.mu);
      bool clean = d.state == StateStopped || wait_err_.empty();
      std::string text;
      if (clean && d.state == StateStopped) {
        text = "Process stopped";
      } else if (clean) {
        text = pid_ > 0 ? fmt::format("Process #{} exited", pid_) : "Process exited";
      } else {
        text = pid_ > 0 ? fmt::format("Process #{} exited with error: {}", pid_, wait_err_)
                        : fmt::format("Process exited with error: {}", wait_err_);
      }
      d.Publish(ffmsg::EventEnded, text);
      if (d.cmd == cmd_) d.SetCmd(nullptr, 0);
      if (d.run.get() == this) d.run.reset();
      noted = d.state;
      // An unasked end enters StateStopped here, so that a start that comes
      // before the restart task runs is not overwritten by it.
      if (noted != StateStopped) d.state = StateStopped;
    }
    done_->Close();
    if (noted != StateStopped) {
      asio::post(Runtime::Io(), [owner] { owner->impl_->restartProcess(); });
    }
  }

  std::shared_ptr<FFproc> owner_;  // released by Finish
  const std::shared_ptr<Command> cmd_;
  const std::shared_ptr<DoneSignal> done_;
  const pid_t pid_;
  asio::strand<asio::io_context::executor_type> strand_;
  // Used on the strand only.
  asio::posix::stream_descriptor pipes_[2];
  asio::posix::stream_descriptor exit_;  // a duplicate of the pidfd, readable at exit
  asio::steady_timer grace_;
  LineSplitter split_[2];
  bool reader_done_[2] = {false, false};
  bool exited_ = false;
  bool finished_ = false;
  std::string wait_err_;
  // The pidfd that signals go through; -1 once the child is reaped.
  std::mutex sig_mu_;
  int pidfd_;
};

// ---- actions -------------------------------------------------------------

void FFproc::Impl::QueueStart(std::chrono::nanoseconds delay) {
  auto owner = self->shared_from_this();
  AddAction(
      [owner](const ActionContext&, ActionDone done) {
        auto& d = *owner->impl_;
        if (d.server_id == 0) return done(d.queryStartProc());
        // A start on a child server calls it over the network: not on the loop.
        asio::post(Runtime::Blocking(), [owner, done] { done(owner->impl_->queryStartProc()); });
      },
      "Start", delay);
}

void FFproc::Impl::QueueStop() {
  auto owner = self->shared_from_this();
  AddAction([owner](const ActionContext& ctx, ActionDone done) { owner->impl_->queryStopProc(ctx, std::move(done)); },
            "Stop");
}

base::Error FFproc::Impl::queryStartProc() {
  base::log::Debug("Start process - wait stop blocking", {{"name", Name()}});
  std::lock_guard lock(mu);
  base::log::Debug("Start process", {{"name", Name()}});
  if (!desc->IsActive) {
    base::log::Debug("Skip start for inactive process", {{"name", Name()}});
    return {};
  }
  if (cmd) {
    base::log::Debug("Process already exist", {{"name", Name()}});
    return base::Error::New("process already exist");
  }
  state = StateStarted;
  desc->IsActive = true;
  auto [built, err] = desc->makeStartComand();
  if (err) {
    base::log::Println("Error on start process: " + ValuesText(desc->VV) + " " + err.Text());
    return err;
  }
  built.WaitDelay = GetTimings().PipeGrace;
  SetCmd(std::make_shared<Command>(std::move(built)), 0);
  cmd_done = std::make_shared<DoneSignal>();
  base::Error started = server_id == 0 ? ffCmdStartLocal() : ffCmdOnServerStart();
  if (started) {
    SetCmd(nullptr, 0);
    run.reset();
    return started;
  }
  startMonitors();
  std::string line = JoinArgs(*cmd);
  base::log::Info("Process started", {{"name", Name()}, {"cmd", line}});
  Publish(ffmsg::EventStarted, "Process started: " + line);
  // Output is read only now, so that the start message comes first.
  if (run) run->Begin();
  return {};
}

base::Error FFproc::Impl::ffCmdStartLocal() {
  if (!cmd) return base::Error::New("try to start nil cmd process");
  if (cmd->LookErr) return base::Wrap("error on start cmd process", cmd->LookErr);
  auto [child, err] = Spawn(cmd->Path, cmd->Args);
  if (err) return err;
  run = std::make_shared<Run>(self->shared_from_this(), cmd, cmd_done, child);
  SetCmd(cmd, child.pid);
  return {};
}

base::Error FFproc::Impl::ffCmdOnServerStart() {
  base::log::Println("Try to start process on remote server");
  if (!cmd) return base::Error::New("try to start nil cmd process");
  std::string text = StringWOPath(*cmd);
  auto servers = GetRemoteServers();
  if (!servers) return base::Errorf("error on start process on server: {}", "no server registry");
  std::string path;
  if (int64_t apl = desc->getApplicationId(); apl != 0) {
    auto [p, e] = servers->GetServerAlternativeApplications(server_id, apl);
    if (e) {
      base::log::Error("failed to get alternative application for server",
                       {{"serverId", server_id}, {"aplId", apl}, {"error", e.Text()}});
    } else {
      path = p;
    }
  } else {
    auto [p, e] = servers->GetServerApplication(server_id);
    if (e) {
      base::log::Error("failed to get application for server", {{"serverId", server_id}, {"error", e.Text()}});
    } else {
      path = p;
    }
  }
  if (auto e = servers->StartProcess(server_id, text, path, desc->Id)) {
    return base::Errorf("error on start process on server: {}", e.Text());
  }
  desc->IsActive = true;
  return {};
}

base::Error FFproc::Impl::ffCmdOnServerStop() {
  std::shared_ptr<Command> c;
  {
    std::lock_guard lock(mu);
    c = cmd;
  }
  auto fail = [](const base::Error& e) { return base::Errorf("error on stop process on server: {}", e.Text()); };
  if (!c) {
    auto [built, err] = desc->makeStartComand();
    if (err) return fail(err);
    c = std::make_shared<Command>(std::move(built));
  }
  auto servers = GetRemoteServers();
  base::Error err = servers ? servers->StopProcess(server_id, StringWOPath(*c)) : base::Error::New("no server registry");
  {
    std::lock_guard lock(mu);
    SetCmd(nullptr, 0);
  }
  return err ? fail(err) : base::Error{};
}

void FFproc::Impl::queryStopProc(const ActionContext& ctx, ActionDone done) {
  base::log::Info("Stop process", {{"name", Name()}});
  std::shared_ptr<Command> c;
  std::shared_ptr<DoneSignal> sig;
  std::shared_ptr<Run> r;
  {
    std::lock_guard lock(mu);
    state = StateStopped;
    stopMonitors();
    c = cmd, sig = cmd_done, r = run;
  }
  auto owner = self->shared_from_this();
  if (server_id != 0) {
    base::log::Println(fmt::format("Try to stop process [{}] on remote server", Name()));
    asio::post(Runtime::Blocking(), [owner, done] { done(owner->impl_->ffCmdOnServerStop()); });
    return;
  }
  if (!c) {
    base::log::Warn("Try to stop nil cmd process");
    return done(base::Error::New("try to stop nil cmd process, process name: " + Name()));
  }
  if (!r) {
    base::log::Warn("Try to stop nil process");
    return done(base::Error::New("try to stop nil process"));
  }
  // SIGTERM lets ffmpeg finish its output files; SIGKILL follows after the wait.
  if (int e = r->Signal(SIGTERM); e != 0 && e != ESRCH) return done(base::Error::New(ErrnoText(e)));
  base::log::Debug("Process killed, waiting for exit", {{"name", Name()}});
  SteadyTime deadline = ctx.Deadline;
  SteadyTime term_until = std::min(deadline, std::chrono::steady_clock::now() + GetTimings().StopWait);
  sig->AsyncWait(term_until, [owner, sig, r, deadline, done](bool closed) {
    if (closed) return done({});
    r->Signal(SIGKILL);
    sig->AsyncWait(deadline, [owner, done](bool closed2) {
      if (!closed2) {
        base::log::Warn("Timed out waiting for process to exit before restart", {{"name", owner->impl_->Name()}});
      }
      done({});
    });
  });
}

// ---- restart after an exit -------------------------------------------------

void FFproc::Impl::restartProcess() {
  base::log::Debug("Restart process after crash", {{"name", Name()}});
  {
    std::lock_guard lock(mu);
    state = StateStopped;
  }
  if (desc->RestartTime < 0) return;
  Timings t = GetTimings();
  std::chrono::nanoseconds wait;
  bool clear_after = false;
  if (desc->RestartLimit > 0 && restart_history.IsLimitEnded(desc->RestartLimit)) {
    base::log::Warn("Restart limit ended", {{"name", Name()}});
    Publish(ffmsg::EventLog, "Restart limit ended, process not restarted, wait for 60 minutes");
    wait = t.RestartLimitPause;
    clear_after = true;
  } else {
    restart_history.AddRestart();
    wait = t.RestartTimeUnit * desc->RestartTime;
  }
  auto timer = std::make_shared<asio::steady_timer>(Runtime::Io());
  timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(wait));
  {
    std::lock_guard lock(timers_mu);
    if (closed) return;
    timers.insert(timer);
  }
  auto owner = self->shared_from_this();
  timer->async_wait([owner, timer, clear_after](const boost::system::error_code& ec) {
    auto& d = *owner->impl_;
    {
      std::lock_guard lock(d.timers_mu);
      d.timers.erase(timer);
    }
    if (ec) return;
    if (clear_after) d.restart_history.Clear();
    int state;
    {
      std::lock_guard lock(d.mu);
      state = d.state;
    }
    if (d.desc->IsActive && state != StateStarted) owner->StartProc();
  });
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
  QueueStop();
  QueueStart({});
}

// ---- FFproc ------------------------------------------------------------

FFproc::FFproc() : impl_(std::make_unique<Impl>()) {}
FFproc::~FFproc() = default;

base::Result<std::shared_ptr<FFproc>> FFproc::MakeFFProc(std::shared_ptr<ProcDesc> desc) {
  std::shared_ptr<FFproc> p(new FFproc());
  auto& d = *p->impl_;
  d.self = p.get();
  d.desc = std::move(desc);
  d.server_id = d.desc->ServerId;
  d.qe = QueryExecutor::NewQueryExecutor();
  d.broker = messagebroker::Broker<ffmsg::LogMsg>::New();
  d.monitors = ffmonitor::ProcessMonitors::NewProcessMonitors(p);
  if (d.desc->Triggers) d.triggers = d.desc->Triggers->MakeStreamTriggers();
  std::weak_ptr<FFproc> weak = p;
  d.broker->Subscribe([weak](const ffmsg::LogMsg& m) {
    if (auto s = weak.lock()) s->impl_->consumeTriggerMessage(m);
  });
  // The plan's callbacks only queue actions; they hold the record weakly, so
  // a due job of a dropped stream does nothing.
  d.cron = planner::FFcron::NewCron();
  auto call = [weak](void (FFproc::*fn)()) {
    return [weak, fn] {
      if (auto s = weak.lock()) ((*s).*fn)();
    };
  };
  d.cron->AddCallback(planner::ActionStart, call(&FFproc::StartProc));
  d.cron->AddCallback(planner::ActionStop, call(&FFproc::StopProc));
  d.cron->AddCallback(planner::ActionRestart, call(&FFproc::RestartProcess));
  if (d.desc->IsActive) (void)d.cron->PrepareProcessAction(d.desc->Actions);
  return {p, {}};
}

void FFproc::StartProc() {
  impl_->desc->activeProcess();
  base::log::Debug("Add action to query: Start process", {{"name", impl_->Name()}});
  impl_->QueueStart({});
  impl_->QueueCheckCronJobs();
}

void FFproc::StartIfActive(std::chrono::nanoseconds delay) {
  if (!impl_->desc->IsActive) return;
  base::log::Debug("On start: Add action to query: Start process", {{"name", impl_->Name()}});
  impl_->QueueStart(delay);
  impl_->QueueCheckCronJobs();
}

void FFproc::StopProc() {
  base::log::Debug("Add action to query: Stop process", {{"name", impl_->Name()}});
  impl_->QueueStop();
}

void FFproc::StopProcessAndUnactive() {
  impl_->desc->unActiveProcess();
  base::log::Debug("Add action to query: Stop process and unactive", {{"name", impl_->Name()}});
  StopProc();
  impl_->AddAction(SyncAction([cron = impl_->cron](const ActionContext&) {
                     cron->StopAllJobs();
                     return base::Error{};
                   }),
                   "StopAllCronJobs");
}

std::optional<int> FFproc::GetPID() const {
  std::lock_guard lock(impl_->view_mu);
  if (!impl_->view_cmd || impl_->view_pid <= 0) return std::nullopt;
  return impl_->view_pid;
}

int64_t FFproc::ProcessID() const { return impl_->desc->Id; }
std::string FFproc::ProcessName() const { return impl_->desc->Name; }

void FFproc::RestartProcess() {
  StopProc();
  StartProc();
}

void FFproc::RestartProcessWithMsg(const ffmsg::LogMsg& msg) {
  impl_->broker->Publish(msg);
  RestartProcess();
}

std::function<void()> FFproc::SubscribeMessages(std::function<void(const ffmsg::LogMsg&)> handler) {
  if (!impl_->broker) return [] {};
  return impl_->broker->Subscribe(std::move(handler));
}

std::string FFproc::CmdString() const {
  std::lock_guard lock(impl_->view_mu);
  return impl_->view_cmd ? StringWOPath(*impl_->view_cmd) : std::string();
}

bool FFproc::IsActive() const { return impl_->desc->IsActive; }
void FFproc::PrepareToDelete() { impl_->desc->PrepareToDelete(); }

std::optional<ProcessState> FFproc::GetState() {
  if (impl_->live_pid.load(std::memory_order_acquire) <= 0 &&
      !impl_->stats_held.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  int pid = GetPID().value_or(0);
  std::lock_guard lock(impl_->stats_mu);
  auto& stats = impl_->proc_stats;
  if (pid <= 0) {
    stats.reset();
    impl_->stats_held.store(false, std::memory_order_release);
    return std::nullopt;
  }
  if (!stats || stats->Pid() != pid) {
    auto [h, err] = ProcStats::New(pid);
    if (err) {
      base::log::Println(fmt::format("Process pid #{}, {}", pid, err.Text()));
      stats.reset();
      impl_->stats_held.store(false, std::memory_order_release);
      return std::nullopt;
    }
    stats = h;
    impl_->stats_held.store(true, std::memory_order_release);
  }
  ProcessState st;
  st.PID = pid;
  auto [cpu, cerr] = stats->CPUPercent();
  if (cerr) base::log::Println("CPU Usage: " + cerr.Text());
  st.CPU = cerr ? 0 : cpu;
  if (auto merr = stats->Memory(st.RSS, st.VMS)) {
    base::log::Println("Memory Usage: " + merr.Text());
    st.RSS = st.VMS = 0;
  }
  auto [created, terr] = stats->CreateTime();
  if (terr) {
    base::log::Println("Uptime: " + terr.Text());
    created = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
  }
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  st.Uptime = formatDuration(std::chrono::milliseconds(now_ms - created));
  return st;
}

int FFproc::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

const std::shared_ptr<ProcDesc>& FFproc::Desc() const { return impl_->desc; }
const std::shared_ptr<planner::FFcron>& FFproc::Jobs() const { return impl_->cron; }

void FFproc::SetTrigger(int64_t id) {
  base::log::Debug("SetTrigger:", {{"id", id}});
  std::lock_guard lock(impl_->trigger_mu);
  if (!impl_->triggers) impl_->triggers = std::make_shared<triggers::StreamTriggers>();
  if (!impl_->desc->Triggers) impl_->desc->Triggers.emplace();
  impl_->desc->Triggers->SetTrigerId(id);
  impl_->triggers->SetTrigerId(id);
}

void FFproc::UnSetTrigger(int64_t id) {
  base::log::Debug("UnSetTrigger:", {{"id", id}});
  std::lock_guard lock(impl_->trigger_mu);
  if (!impl_->triggers) impl_->triggers = std::make_shared<triggers::StreamTriggers>();
  if (!impl_->desc->Triggers) impl_->desc->Triggers.emplace();
  impl_->desc->Triggers->UnSetTrigerId(id);
  impl_->triggers->UnSetTrigerId(id);
}

std::shared_ptr<triggers::StreamTriggers> FFproc::Triggers() const {
  std::lock_guard lock(impl_->trigger_mu);
  return impl_->triggers;
}

void FFproc::Close() {
  {
    std::lock_guard lock(impl_->timers_mu);
    impl_->closed = true;
    for (const auto& t : impl_->timers) t->cancel();
  }
  impl_->qe->Close();
}

}  // namespace ffrule::ffprocess
