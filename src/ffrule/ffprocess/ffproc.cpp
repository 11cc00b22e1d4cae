// The record of a stream and the driver of its supervision: requests queue
// actions; the actions, the child's I/O and the timers feed events to the
// state machine (supervisor.h) on the stream's loop, and the steps it
// returns are carried out there (ffproc_run.cpp). Here: making the record,
// the requests and the action queue, restarts and their merging, the
// triggers and the close.
#include "ffrule/ffprocess/ffproc.h"

#include "base/log.h"
#include "ffrule/ffprocess/ffproc_impl.h"

namespace ffrule::ffprocess {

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

void FFproc::PrepareToDelete() { impl_->Desc()->PrepareToDelete(*impl_->env->ports); }

void FFproc::SetDesc(std::shared_ptr<const ProcDesc> desc) {
  {
    std::lock_guard lock(impl_->desc_mu);
    impl_->desc = std::move(desc);
  }
  impl_->env->ListChanged();
}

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

}  // namespace ffrule::ffprocess
