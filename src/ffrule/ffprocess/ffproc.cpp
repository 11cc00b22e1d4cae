// The record of a stream and the driver of its supervision: requests queue
// actions; the actions, the child's I/O and the timers feed events to the
// state machine (supervisor.h) on the stream's loop, and the steps it
// returns are carried out there (ffproc_run.cpp). Here: making the record,
// the requests and the action queue, restarts and their merging, the
// triggers and the close. The public operations post to the loop (a caller
// off the loops waits); everything else here is loop only.
#include "ffrule/ffprocess/ffproc.h"

#include "base/log.h"
#include "ffrule/ffprocess/ffproc_impl.h"

namespace ffrule::ffprocess {

// ---- requests ----------------------------------------------------------------

void FFproc::Impl::QueueStart(QueryExecutor::Places& places, std::chrono::nanoseconds delay,
                              bool ends_restart, bool resend) {
  FFV_LOOP_ONLY(loop);
  auto owner = self->shared_from_this();
  AddAction(
      places,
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

void FFproc::Impl::QueueStop(QueryExecutor::Places& places) {
  FFV_LOOP_ONLY(loop);
  auto owner = self->shared_from_this();
  AddAction(
      places,
      [owner](const ActionContext& ctx, ActionDone done) {
        auto& d = *owner->impl_;
        base::log::Info("Stop process", {{"name", d.Name()}});
        d.stop_done = std::move(done);
        d.stop_deadline = ctx.Deadline;
        d.Fire(Event::Stop);
      },
      "Stop");
}

void FFproc::Impl::QueueCheckCronJobs(QueryExecutor::Places& places) {
  FFV_LOOP_ONLY(loop);
  auto owner = self->shared_from_this();
  AddAction(places, SyncAction([owner](const ActionContext&) {
              auto& d = *owner->impl_;
              base::log::Debug("Preparate action: Check cron jobs", {{"name", d.Name()}});
              auto err = d.cron->CheckCronJobs(d.desc->Actions);
              d.env->ListChanged();  // the next cron time
              return err;
            }),
            "CheckCronJobs");
}

std::optional<FFproc::Impl::RestartAsk> FFproc::Impl::TakeRestart(
    int kind, const std::optional<ffmsg::LogMsg>& msg) {
  FFV_LOOP_ONLY(loop);
  if (closed) return std::nullopt;
  int queued = restart_queued;
  if (queued >= kind) return std::nullopt;  // merged into the restart already queued
  restart_queued = kind;
  if (msg) broker->Publish(*msg);
  // A new full restart, or one that comes after a trigger's restart was
  // queued: the stream is active afterwards.
  if (kind == kFullRestart) AskActive(true);
  return RestartAsk{queued, kind};
}

void FFproc::Impl::Restart(int kind, std::optional<ffmsg::LogMsg> msg) {
  // "Stop", "Start" and "CheckCronJobs" at most.
  Request(
      3, [this, kind, msg = std::move(msg)] { return TakeRestart(kind, msg); },
      [this](RestartAsk ask, QueryExecutor::Places& places) {
        if (ask.queued == kNoRestart) {
          base::log::Debug("Add action to query: Stop process", {{"name", Name()}});
          QueueStop(places);
          if (ask.kind == kFullRestart) {
            base::log::Debug("Add action to query: Start process", {{"name", Name()}});
          }
          QueueStart(places, {}, true);
        }
        // After a trigger's restart already queued, a full one only plans
        // the jobs again after its start.
        if (ask.kind == kFullRestart) QueueCheckCronJobs(places);
      });
}

void FFproc::Impl::consumeTriggerMessage(const ffmsg::LogMsg& msg) {
  FFV_LOOP_ONLY(loop);
  if (msg.Event != ffmsg::EventLog || msg.Text.empty()) return;
  if (!triggers || !triggers->Check(msg.Text)) return;
  base::log::Debug("Triggered:", {{"msg", msg.Text}});
  // Stop then start, is_active unchanged: an inactive stream only stops.
  Restart(kTriggerRestart, std::nullopt);
}

void FFproc::Impl::ReplaceDesc(std::shared_ptr<const ProcDesc> next) {
  FFV_LOOP_ONLY(loop);
  desc = std::move(next);
  Show(true);
}

// ---- FFproc ----------------------------------------------------------------------

FFproc::FFproc() = default;
FFproc::~FFproc() = default;

base::Result<std::shared_ptr<FFproc>> FFproc::MakeFFProc(std::shared_ptr<const ProcDesc> desc,
                                                         std::shared_ptr<Engine> env) {
  std::shared_ptr<FFproc> p(new FFproc());
  std::shared_ptr<triggers::StreamTriggers> live;
  if (desc->Triggers) live = desc->Triggers->MakeStreamTriggers(*env->triggers);
  p->impl_ = std::make_unique<Impl>(p.get(), std::move(env), std::move(desc), std::move(live));
  auto& d = *p->impl_;
  d.qe = QueryExecutor::NewQueryExecutor(d.loop, d.env->timings.ActionDeadline, d.env->clock);
  d.broker = messagebroker::Broker<ffmsg::LogMsg>::New();
  std::weak_ptr<FFproc> weak = p;
  // Only the core publishes on its broker, from its own code on its loop,
  // so the core outlives every call of this handler: it needs no share of
  // the record (a line costs no reference count).
  d.broker->Subscribe([core = &d](const ffmsg::LogMsg& m) { core->consumeTriggerMessage(m); });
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

void FFproc::Impl::AskStart(bool resend) {
  Request(
      2,
      [this]() -> std::optional<bool> {
        if (closed) return std::nullopt;
        AskActive(true);
        return true;
      },
      [this, resend](bool, QueryExecutor::Places& places) {
        base::log::Debug("Add action to query: Start process", {{"name", Name()}});
        QueueStart(places, {}, false, resend);
        QueueCheckCronJobs(places);
      });
}

void FFproc::StartProc() { impl_->AskStart(false); }

void FFproc::StartProcAgainOnServer() { impl_->AskStart(true); }

void FFproc::StartIfActive(std::chrono::nanoseconds delay) {
  auto& d = *impl_;
  d.InOrder(2, [&d, delay](QueryExecutor::Places& places) {
    if (!d.active) return;
    base::log::Debug("On start: Add action to query: Start process", {{"name", d.Name()}});
    d.QueueStart(places, delay);
    d.QueueCheckCronJobs(places);
  });
}

void FFproc::StopProc() {
  auto& d = *impl_;
  d.InOrder(1, [&d](QueryExecutor::Places& places) {
    base::log::Debug("Add action to query: Stop process", {{"name", d.Name()}});
    d.QueueStop(places);
  });
}

void FFproc::StopProcessAndUnactive() {
  auto& d = *impl_;
  d.Request(
      2, [&d]() -> std::optional<uint64_t> { return d.AskActive(false); },
      [this](uint64_t ask, QueryExecutor::Places& places) {
        auto& d = *impl_;
        base::log::Debug("Add action to query: Stop process and unactive", {{"name", d.Name()}});
        base::log::Debug("Add action to query: Stop process", {{"name", d.Name()}});
        d.QueueStop(places);
        // A start under way when this stop came makes the stream active
        // as it completes; the stop, asked later, has the last word,
        // unless a newer ask (a start after this stop) came since.
        auto cron = d.cron;
        std::weak_ptr<FFproc> weak = weak_from_this();
        d.AddAction(places, SyncAction([cron, weak, ask](const ActionContext&) {
                      auto owner = weak.lock();
                      if (owner) owner->impl_->UnaskActive(ask);
                      cron->StopAllJobs();
                      if (owner) owner->impl_->env->ListChanged();  // no next cron time
                      return base::Error{};
                    }),
                    "StopAllCronJobs");
      });
}

void FFproc::RestartProcess() { impl_->Restart(kFullRestart, std::nullopt); }

void FFproc::RestartProcessWithMsg(const ffmsg::LogMsg& msg) { impl_->Restart(kFullRestart, msg); }

std::function<void()> FFproc::SubscribeMessages(std::function<void(const ffmsg::LogMsg&)> handler) {
  if (!impl_->broker) return [] {};
  return impl_->broker->Subscribe(std::move(handler));
}

std::function<void()> FFproc::TakeMessages(std::function<void(ffmsg::LogMsg&&)> taker) {
  if (!impl_->broker) return [] {};
  return impl_->broker->SubscribeTaker(std::move(taker));
}

void FFproc::PrepareToDelete() { Desc()->PrepareToDelete(*impl_->env->ports); }

void FFproc::ChangeDesc(std::function<bool(ProcDesc&)> change) {
  auto& d = *impl_;
  d.Change([&d, change = std::move(change)] {
    auto next = std::make_shared<ProcDesc>(*d.desc);
    if (change(*next)) d.ReplaceDesc(std::move(next));
  });
}

namespace {
// On the loop: the description is replaced, the live set changed, either
// made when absent.
template <typename OnDesc, typename OnLive>
void ChangeTrigger(FFproc::Impl& d, OnDesc&& on_desc, OnLive&& on_live) {
  if (!d.triggers) d.triggers = std::make_shared<triggers::StreamTriggers>();
  auto next = std::make_shared<ProcDesc>(*d.desc);
  if (!next->Triggers) next->Triggers.emplace();
  on_desc(*next->Triggers);
  on_live(*d.triggers);
  d.ReplaceDesc(std::move(next));
}
}  // namespace

void FFproc::SetTrigger(int64_t id) {
  base::log::Debug("SetTrigger:", {{"id", id}});
  auto& d = *impl_;
  d.Change([&d, id] {
    const triggers::TriggerRegistry& registry = *d.env->triggers;
    ChangeTrigger(
        d, [&](triggers::StreamTriggersDesc& t) { t.SetTrigerId(id, registry); },
        [&](triggers::StreamTriggers& t) { t.SetTrigerId(id, registry); });
  });
}

void FFproc::UnSetTrigger(int64_t id) {
  base::log::Debug("UnSetTrigger:", {{"id", id}});
  auto& d = *impl_;
  d.Change([&d, id] {
    ChangeTrigger(
        d, [&](triggers::StreamTriggersDesc& t) { t.UnSetTrigerId(id); },
        [&](triggers::StreamTriggers& t) { t.UnSetTrigerId(id); });
  });
}

void FFproc::Close() {
  auto& d = *impl_;
  // The queue takes no more actions from now on; those it holds still run.
  d.qe->Close();
  // The core takes the close in a turn of its own, behind the actions the
  // loop holds by then: from another loop, behind those that the caller's
  // earlier requests queue there.
  auto take = [owner = shared_from_this()] {
    auto& d = *owner->impl_;
    Impl::Turn turn(d);
    if (d.closed) return;
    d.closed = true;
    d.Fire(Event::Close);
    d.Show();
  };
  if (runtime::Runtime::OnLoop(d.loop) || !runtime::Runtime::OnLoopThread())
    return runtime::Runtime::PostNow(d.loop, std::move(take));
  runtime::Runtime::PostNow(d.loop, [&loop = d.loop, take = std::move(take)]() mutable {
    runtime::Runtime::PostNow(loop, std::move(take));
  });
}

}  // namespace ffrule::ffprocess
