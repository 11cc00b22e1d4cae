// The inside of a stream's record, shared by the files that carry it out:
// the requests, the action queue and restarts (ffproc.cpp), the run on the
// stream's loop (ffproc_run.cpp) and what is published to readers
// (ffproc_view.cpp), and by the tests of the loop check. For those only.
// Loop only, but for what is marked otherwise: which thread may touch a
// member is written next to it. Most belong to the core, which only the
// stream's loop touches, and every member function of the core checks that
// (FFV_LOOP_ONLY) in the debug builds; the requests post to the loop.
#pragma once
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/atomic_shared.h"
#include "base/clock.h"
#include "ffrule/ffmonitor/ffmonitor.h"
#include "ffrule/ffprocess/child_run.h"
#include "ffrule/ffprocess/ffproc.h"
#include "ffrule/ffprocess/limitcounter.h"
#include "ffrule/ffprocess/procstats.h"
#include "ffrule/ffprocess/queryexecutor.h"
#include "ffrule/ffprocess/run_io.h"
#include "ffrule/messagebroker/messagebroker.h"

namespace ffrule::ffprocess {

namespace asio = boost::asio;

// Restarts waiting in the queue: none, one of a trigger ("Stop", "Start"),
// or one that also plans the cron jobs again ("CheckCronJobs" after it).
enum : int { kNoRestart = 0, kTriggerRestart = 1, kFullRestart = 2 };

struct FFproc::Impl {
  Impl(FFproc* s, std::shared_ptr<Engine> e, std::shared_ptr<const ProcDesc> d,
       std::shared_ptr<triggers::StreamTriggers> live = nullptr)
      : self(s),
        env(std::move(e)),
        loop(env->runtime.LoopForStream(d->Id)),
        id(d->Id),
        server_id(d->ServerId),
        active(d->IsActive),
        desc(std::move(d)),
        triggers(std::move(live)),
        restart_history(env->timings.RestartWindow) {
    view.Store(MakeView());
  }

  // ---- constant after construction (any thread) -------------------------
  FFproc* const self;
  const std::shared_ptr<Engine> env;
  asio::io_context& loop;
  const int64_t id;
  const int64_t server_id;  // the description's at creation: where the stream runs
  // The action queue: loop state, but for its admission count, on which a
  // caller off the loops waits while the queue is full.
  std::shared_ptr<QueryExecutor> qe;
  // Subscribed to from any thread; published on the loop only.
  std::shared_ptr<messagebroker::Broker<ffmsg::LogMsg>> broker;
  std::shared_ptr<planner::FFcron> cron;

  // ---- published: stored by the loop, read by any thread ----------------
  base::AtomicShared<const View> view;
  std::shared_ptr<const View> Published() const { return view.Load(); }

  // ---- the readers' ask for the child's metrics (any thread) --------------
  // kMetricsUnread: the loop reads none on its pace (a reader posts to it);
  // kMetricsPaced: it does, but no reader asked since its last reading;
  // kMetricsAsked: a reader asked since.
  enum : int { kMetricsUnread = 0, kMetricsPaced = 1, kMetricsAsked = 2 };
  std::atomic<int> metrics_asked{kMetricsUnread};

  // ---- the core: loop only ------------------------------------------------
  bool active;  // the live is_active
  // Counts the asks to make the stream active or inactive, so that a stop's
  // queued step knows whether a newer ask came after it.
  uint64_t active_asks = 0;
  std::shared_ptr<const ProcDesc> desc;
  std::shared_ptr<triggers::StreamTriggers> triggers;  // the live set, null for none
  int restart_queued = kNoRestart;
  bool closed = false;        // the close has been taken: requests change nothing more
  Phase phase = Phase::Idle;  // the whole of the supervision's state; the code is Code(phase)
  int shown_pid = 0;          // the pid the view shows (0 from the end event on)
  std::string cmd_text;       // StringWOPath of cmd, "" for none
  mutable LimitCounter restart_history;  // IsLimitEnded drops what left the window
  std::shared_ptr<Command> cmd;
  std::shared_ptr<ChildRun> run;
  std::unique_ptr<ffmonitor::ProcessMonitors> monitors;
  // The metrics of the child the view shows: read at its start, at its
  // first output line and every MetricsPace while readers ask. A new child
  // (or none) begins a new turn, which what waited for the last one finds
  // changed.
  int metrics_pid = 0;
  uint64_t metrics_turn = 0;
  std::optional<ProcStats> proc_stats;
  std::optional<View::Metrics> metrics;
  std::unique_ptr<base::Clock::Timer> metrics_timer;  // armed while readers ask
  std::function<void()> metrics_first_line;           // ends the wait for the first line
  // The "Start" action under way: how it ends.
  ActionDone start_done;
  bool start_ends_restart = false;
  bool start_resend = false;  // from the child server's link coming up
  base::Error start_err;
  base::Error resend_err;
  // The "Stop" action under way and those waiting for the run's end.
  ActionDone stop_done;
  base::Clock::TimePoint stop_deadline{};
  // Timers are named by a number of their own: a timer whose time came as
  // it was being cancelled still reports it, and must then find nothing.
  uint64_t timers_armed = 0;
  struct StopWaiter {
    uint64_t id;
    ActionDone done;
    std::unique_ptr<base::Clock::Timer> deadline;
  };
  std::list<StopWaiter> stop_waiters;
  base::Error remote_stop_err;
  bool stale_on_server = false;  // View::stale_on_server
  std::unique_ptr<base::Clock::Timer> term_timer;
  std::unique_ptr<base::Clock::Timer> grace_timer;
  struct Wait {
    uint64_t id;
    std::unique_ptr<base::Clock::Timer> timer;
  };
  std::list<Wait> restart_waits;
  std::list<Wait> pause_waits;
  std::deque<Event> events;
  bool firing = false;
  bool exit_hot = false;  // the loop is held on its short pace for the child's exit

  // The view of the core as it stands. Show marks it for publishing: the
  // loop's only way of changing what readers see. It goes out once per
  // turn, at the end of the outermost Turn (a request, an event's
  // transitions), and before anything leaves the core that may look at it:
  // a published message, the monitors, the lists told of a change.
  std::shared_ptr<const View> MakeView() const {
    auto v = std::make_shared<View>();
    v->desc = desc;
    v->triggers = triggers ? triggers->Lists() : nullptr;
    v->cmd_text = cmd_text;
    v->phase = phase;
    v->code = Code(phase);
    v->pid = shown_pid;
    v->active = active;
    v->closed = closed;
    v->stale_on_server = stale_on_server;
    v->metrics = metrics;
    return v;
  }
  int turns = 0;             // how many Turns are open
  bool view_stale = false;   // the core changed since the view last went out
  bool lists_stale = false;  // and the lists are to be told
  // `lists`: the change shows in the stream lists too.
  void Show(bool lists = false) {
    FFV_LOOP_ONLY(loop);
    view_stale = true;
    lists_stale = lists_stale || lists;
    if (turns == 0) Flush();
  }
  void Flush() {
    FFV_LOOP_ONLY(loop);
    if (view_stale) {
      view_stale = false;
      view.Store(MakeView());
    }
    if (lists_stale) {
      lists_stale = false;
      env->ListChanged();
    }
  }
  // One piece of work on the loop: what it changes is published once, as
  // the outermost Turn ends.
  class Turn {
   public:
    explicit Turn(Impl& d) : d_(d) {
      FFV_LOOP_ONLY(d_.loop);
      ++d_.turns;
    }
    ~Turn() {
      if (--d_.turns == 0) d_.Flush();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Impl& d_;
  };
  const std::string& Name() const {
    FFV_LOOP_ONLY(loop);
    return desc->Name;
  }
  // The name as published, for callers on any thread.
  std::string ShownName() const { return Published()->desc->Name; }
  void Publish(int event, std::string text) {
    FFV_LOOP_ONLY(loop);
    Flush();  // a subscriber finds the stream as the message says
    broker->Publish(ffmsg::LogMsg{event, std::move(text)});
  }
  // The activity, then the lists that show it.
  void SetActive(bool on) {
    FFV_LOOP_ONLY(loop);
    active = on;
    Show(true);
  }
  uint64_t AskActive(bool on) {
    SetActive(on);
    return ++active_asks;
  }
  // Clears the activity unless an ask came after `ask`.
  void UnaskActive(uint64_t ask) {
    FFV_LOOP_ONLY(loop);
    if (active_asks == ask) SetActive(false);
  }

  // ---- requests: post to the loop (any thread) ------------------------------
  // Carries out a request in one piece of work on the loop: `apply` changes
  // the core and returns what to queue (nothing when empty), `queue` queues
  // it in the `actions` places taken for it beforehand. On the stream's loop
  // the work runs at once; from another loop it is posted and the caller
  // goes on, its requests in the order asked; from any other thread the
  // caller waits while the queue has no room for the actions, then until
  // the work has run and its view is published, so that its next read sees
  // the change.
  template <typename Apply, typename Queue>
  void Request(size_t actions, Apply apply, Queue queue) {
    struct Work {
      Apply apply;
      Queue queue;
      QueryExecutor::Places places;
      void operator()(Impl& d) {
        Turn turn(d);
        if (auto r = apply()) queue(*r, places);
      }
    };
    Work work{std::move(apply), std::move(queue), qe->Admit(actions)};
    if (runtime::Runtime::OnLoop(loop)) return work(*this);
    // The work owns what it writes: when the loop stops first, it may still
    // be waiting there as the caller gives up, and its places go back only
    // as it is dropped.
    auto held = std::make_shared<Work>(std::move(work));
    auto run = [owner = self->shared_from_this(), held] {
      (*held)(*owner->impl_);
      held->places = {};
    };
    if (runtime::Runtime::OnLoopThread()) return runtime::Runtime::PostNow(loop, std::move(run));
    runtime::Runtime::PostAndWait(loop, std::move(run));
  }
  // A request that changes nothing on the loop before it queues: `queue`
  // runs there in the places taken, in order among the caller's requests.
  // A caller off the loops waits only for room.
  template <typename Queue>
  void InOrder(size_t actions, Queue queue) {
    struct Work {
      Queue queue;
      QueryExecutor::Places places;
      void operator()(Impl& d) {
        Turn turn(d);
        queue(places);
      }
    };
    Work work{std::move(queue), qe->Admit(actions)};
    if (runtime::Runtime::OnLoop(loop)) return work(*this);
    auto held = std::make_shared<Work>(std::move(work));
    runtime::Runtime::PostNow(loop, [owner = self->shared_from_this(), held] {
      (*held)(*owner->impl_);
      held->places = {};
    });
  }
  // A request that queues nothing.
  template <typename Apply>
  void Change(Apply apply) {
    Request(
        0,
        [apply = std::move(apply)]() mutable -> std::optional<bool> {
          apply();
          return std::nullopt;
        },
        [](bool, QueryExecutor::Places&) {});
  }
  // ---- the queue: loop only --------------------------------------------------
  void AddAction(QueryExecutor::Places& places, QueryAction fn, const char* name,
                 std::chrono::nanoseconds delay = {}) {
    FFV_LOOP_ONLY(loop);
    places.Add(Action{std::move(fn), name, delay});
  }
  // StartProc, with `resend` for StartProcAgainOnServer.
  void AskStart(bool resend);
  void QueueStart(QueryExecutor::Places& places, std::chrono::nanoseconds delay,
                  bool ends_restart = false, bool resend = false);
  void QueueStop(QueryExecutor::Places& places);
  void QueueCheckCronJobs(QueryExecutor::Places& places);
  // A restart of `kind`, merged into one already queued or under way;
  // `msg` (none when null) is published first unless merged.
  void Restart(int kind, std::optional<ffmsg::LogMsg> msg);

  // ---- the loop ----------------------------------------------------------
  // What a restart asked for on the loop makes the caller queue: the kind
  // that was queued before (kNoRestart: a new one) and the one asked.
  struct RestartAsk {
    int queued, kind;
  };
  std::optional<RestartAsk> TakeRestart(int kind, const std::optional<ffmsg::LogMsg>& msg);
  void Fire(Event e);
  Facts CurrentFacts(Event e) const;
  // Carries out a step, by its group: the start, the stop, the end of a run
  // and the restarts after it.
  void Do(Step s);
  void DoStartStep(Step s);
  void DoStopStep(Step s);
  void DoEndStep(Step s);
  void DoRestartStep(Step s);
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
  void ArmWait(std::list<Wait>& list, std::chrono::nanoseconds d, Event ev);
  // Arms `t` to fire `ev` after `d`, replacing what it held.
  void ArmTimer(std::unique_ptr<base::Clock::Timer>& t, std::chrono::nanoseconds d, Event ev);
  void consumeTriggerMessage(const ffmsg::LogMsg& msg);
  // Begins watching the metrics of the child `pid` (none for 0), unless it
  // is watched already; the caller shows the result.
  void WatchChild(int pid);
  // Reads the watched child's metrics now (the caller shows them).
  void SampleChild();
  // A reader asked while the loop read none on its pace: read now, then on
  // the pace.
  void MetricsAsked();
  // The pace came: read again if a reader asked since, else stop reading.
  void MetricsTick();
  void ArmMetrics();
  // Replaces the description by `next` and publishes it.
  void ReplaceDesc(std::shared_ptr<const ProcDesc> next);
};

}  // namespace ffrule::ffprocess
