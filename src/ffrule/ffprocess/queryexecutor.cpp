#include "ffrule/ffprocess/queryexecutor.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <deque>

#include "base/log.h"
#include "ffrule/runtime/runtime.h"

namespace ffrule::ffprocess {

namespace asio = boost::asio;

QueryAction SyncAction(std::function<base::Error(const ActionContext&)> fn) {
  return [fn = std::move(fn)](const ActionContext& ctx, ActionDone done) { done(fn(ctx)); };
}

struct QueryExecutor::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& l, std::chrono::nanoseconds d, std::shared_ptr<base::Clock> c)
      : loop(l), deadline(d), clock(std::move(c)) {}

  asio::io_context& loop;
  const std::chrono::nanoseconds deadline;
  const std::shared_ptr<base::Clock> clock;

  // ---- admission: any thread ----------------------------------------------
  // One word, so that taking places, closing and the running action's
  // coming and going are seen in one order by every thread: the places held
  // (actions queued or on their way to the loop, not yet taken to run), a
  // bit while an action runs and a bit once the queue is closed. Callers
  // off the loops wait on it for room, Stop and WaitQueueEmpty for it to
  // empty.
  static constexpr uint64_t kRunning = uint64_t{1} << 32;
  static constexpr uint64_t kClosed = uint64_t{1} << 63;
  static constexpr uint64_t kHeld = kRunning - 1;
  std::atomic<uint64_t> admission{0};

  // Takes `n` places unless the queue is closed; with `wait`, first waits
  // until they fit under the bound (or the queue holds nothing, so that a
  // request larger than the bound still gets in).
  bool Take(size_t n, bool wait) {
    uint64_t w = admission.load(std::memory_order_acquire);
    for (;;) {
      if (w & kClosed) return false;
      uint64_t held = w & kHeld;
      if (wait && held != 0 && held + n > kCapacity) {
        admission.wait(w, std::memory_order_acquire);
        w = admission.load(std::memory_order_acquire);
        continue;
      }
      if (admission.compare_exchange_weak(w, w + n, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
        return true;
      }
    }
  }
  void Give(uint64_t n) {
    admission.fetch_sub(n, std::memory_order_acq_rel);
    admission.notify_all();
  }
  void MarkClosed() {
    admission.fetch_or(kClosed, std::memory_order_acq_rel);
    admission.notify_all();
  }

  // ---- the queue: loop only -------------------------------------------------
  std::deque<Action> queue;  // beyond kCapacity only as loop callers added
  bool running = false;      // an action has been taken and not yet finished
  // The running action's start delay, cut short by Close.
  std::unique_ptr<base::Clock::Timer> delay;
  bool cut_delays = false;

  // Queues `a` in a place taken for it.
  void Add(Action a) {
    FFV_LOOP_ONLY(loop);
    std::string name = a.Name;
    queue.push_back(std::move(a));
    if (base::log::Enabled(base::log::Level::Debug)) {
      size_t waiting = queue.size();
      double pct = 100.0 * static_cast<double>(waiting) / static_cast<double>(kCapacity);
      base::log::Debug("Add action to query",
                       {{"action", name},
                        {"queue size", fmt::format("{}/{} ({:.0f}%)", waiting, kCapacity, pct)}});
    }
    Pump();
  }

  // Takes the next action when none runs. It starts in a turn of its own,
  // after whatever added it.
  void Pump() {
    FFV_LOOP_ONLY(loop);
    if (running || queue.empty()) return;
    Action a = std::move(queue.front());
    queue.pop_front();
    running = true;
    // Its place is free, and the running bit holds the queue busy.
    admission.fetch_add(kRunning - 1, std::memory_order_acq_rel);
    admission.notify_all();
    asio::post(loop, [self = shared_from_this(), a = std::move(a)]() mutable {
      self->Execute(std::move(a));
    });
  }

  void Execute(Action a) {
    FFV_LOOP_ONLY(loop);
    ActionContext ctx{clock->Now() + a.DelayBefore + deadline, clock.get()};
    if (a.DelayBefore <= std::chrono::nanoseconds::zero() || cut_delays)
      return Run(std::move(a), ctx);
    // The timer's report holds the action: a std::function must be copyable.
    auto held = std::make_shared<Action>(std::move(a));
    delay = clock->After(loop, held->DelayBefore, [self = shared_from_this(), held, ctx](bool) {
      // A cancelled delay (the queue was closed) runs the step at once.
      self->delay.reset();
      self->Run(std::move(*held), ctx);
    });
  }

  void Run(Action a, ActionContext ctx) {
    FFV_LOOP_ONLY(loop);
    auto finished = std::make_shared<bool>(false);
    a.Fn(ctx, [self = shared_from_this(), finished, name = a.Name, ctx](base::Error err) {
      if (!runtime::Runtime::OnLoop(self->loop)) {
        runtime::Runtime::PostNow(self->loop, [self, finished, name, ctx, err] {
          self->Finish(*finished, name, ctx, err);
        });
        return;
      }
      self->Finish(*finished, name, ctx, err);
    });
  }

  void Finish(bool& finished, const std::string& name, const ActionContext& ctx,
              const base::Error& err) {
    FFV_LOOP_ONLY(loop);
    if (finished) return;
    finished = true;
    if (ctx.Expired()) {
      base::log::Error("action execution timed out", {{"action", name}});
    } else if (err) {
      base::log::Error("failed to execute action", {{"action", name}, {"error", err.Text()}});
    }
    running = false;
    admission.fetch_sub(kRunning, std::memory_order_acq_rel);
    admission.notify_all();
    Pump();
  }
};

QueryExecutor::Places::Places(Places&& o) noexcept : q_(std::move(o.q_)), n_(o.n_) { o.n_ = 0; }

QueryExecutor::Places& QueryExecutor::Places::operator=(Places&& o) noexcept {
  if (this != &o) {
    Release();
    q_ = std::move(o.q_);
    n_ = o.n_;
    o.n_ = 0;
  }
  return *this;
}

QueryExecutor::Places::~Places() { Release(); }

void QueryExecutor::Places::Release() {
  if (q_ && n_ > 0) q_->Give(n_);
  n_ = 0;
}

void QueryExecutor::Places::Add(Action action) {
  if (!q_) return;
  FFV_LOOP_ONLY(q_->loop);
  // A place taken before the close stands for an action added before it;
  // without one, a closed queue drops the action.
  if (n_ == 0) {
    if (!q_->Take(1, false)) return;
    n_ = 1;
  }
  n_--;
  q_->Add(std::move(action));
}

QueryExecutor::QueryExecutor() = default;
QueryExecutor::~QueryExecutor() = default;

std::shared_ptr<QueryExecutor> QueryExecutor::NewQueryExecutor(asio::io_context& loop,
                                                               std::chrono::nanoseconds deadline,
                                                               std::shared_ptr<base::Clock> clock) {
  std::shared_ptr<QueryExecutor> q(new QueryExecutor());
  q->impl_ = std::make_shared<Impl>(loop, deadline, std::move(clock));
  return q;
}

QueryExecutor::Places QueryExecutor::Admit(size_t n) {
  // An empty holder still adds, taking its places on the loop: only a
  // closed queue refuses.
  if (n == 0) return Places(impl_, 0);
  if (!impl_->Take(n, !runtime::Runtime::OnLoopThread())) return Places();
  return Places(impl_, n);
}

void QueryExecutor::AddAction(Action action) {
  Places places = Admit(1);
  if (runtime::Runtime::OnLoop(impl_->loop)) return places.Add(std::move(action));
  if (!places.q_) return;  // closed
  auto held = std::make_shared<Places>(std::move(places));
  runtime::Runtime::PostNow(
      impl_->loop, [held, action = std::move(action)]() mutable { held->Add(std::move(action)); });
}

void QueryExecutor::Close() {
  impl_->MarkClosed();
  auto cut = [d = impl_] {
    d->cut_delays = true;
    if (d->delay) d->delay->Cancel();
  };
  if (runtime::Runtime::OnLoop(impl_->loop)) return cut();
  runtime::Runtime::PostNow(impl_->loop, std::move(cut));
}

void QueryExecutor::Stop() {
  impl_->MarkClosed();
  WaitQueueEmpty();
}

void QueryExecutor::WaitQueueEmpty() {
  auto& a = impl_->admission;
  uint64_t w = a.load(std::memory_order_acquire);
  while (w & (Impl::kHeld | Impl::kRunning)) {
    a.wait(w, std::memory_order_acquire);
    w = a.load(std::memory_order_acquire);
  }
}

size_t QueryExecutor::Waiting() const {
  return impl_->admission.load(std::memory_order_acquire) & Impl::kHeld;
}

}  // namespace ffrule::ffprocess
