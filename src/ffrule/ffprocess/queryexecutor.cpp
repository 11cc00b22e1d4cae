#include "ffrule/ffprocess/queryexecutor.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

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

  mutable std::mutex mu;
  std::condition_variable room;  // waited on by callers outside the loops
  // Guarded by mu.
  std::deque<Action> queue;   // at most kCapacity
  std::deque<Action> parked;  // added on a loop thread while the queue was full
  bool running = false;       // an action has been taken and not yet finished
  bool closed = false;
  size_t pending = 0;  // added and not finished

  // Loop only: the running action's start delay, cut short by Close.
  std::unique_ptr<base::Clock::Timer> delay;
  bool cut_delays = false;

  // Moves parked actions into free places and takes the next action when
  // none runs. mu held.
  void Pump(std::unique_lock<std::mutex>& lock) {
    while (!parked.empty() && queue.size() < kCapacity) {
      queue.push_back(std::move(parked.front()));
      parked.pop_front();
    }
    if (running || queue.empty()) {
      if (!running && queue.empty()) room.notify_all();
      return;
    }
    Action a = std::move(queue.front());
    queue.pop_front();
    running = true;
    room.notify_all();
    lock.unlock();
    runtime::Runtime::PostNow(loop, [self = shared_from_this(), a = std::move(a)]() mutable {
      self->Execute(std::move(a));
    });
    lock.lock();
  }

  void Execute(Action a) {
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
    auto finished = std::make_shared<bool>(false);
    a.Fn(ctx, [self = shared_from_this(), finished, name = a.Name, ctx](base::Error err) {
      if (*finished) return;
      *finished = true;
      if (ctx.Expired()) {
        base::log::Error("action execution timed out", {{"action", name}});
      } else if (err) {
        base::log::Error("failed to execute action", {{"action", name}, {"error", err.Text()}});
      }
      std::unique_lock lock(self->mu);
      self->running = false;
      self->pending--;
      self->Pump(lock);
    });
  }
};

QueryExecutor::QueryExecutor() = default;
QueryExecutor::~QueryExecutor() = default;

std::shared_ptr<QueryExecutor> QueryExecutor::NewQueryExecutor(asio::io_context& loop,
                                                               std::chrono::nanoseconds deadline,
                                                               std::shared_ptr<base::Clock> clock) {
  std::shared_ptr<QueryExecutor> q(new QueryExecutor());
  q->impl_ = std::make_shared<Impl>(loop, deadline, std::move(clock));
  return q;
}

void QueryExecutor::AddAction(Action action) {
  auto& d = *impl_;
  std::unique_lock lock(d.mu);
  bool on_loop = runtime::Runtime::OnLoopThread();
  if (!on_loop) {
    d.room.wait(lock, [&] { return d.closed || (d.queue.size() < kCapacity && d.parked.empty()); });
  }
  if (d.closed) return;
  std::string name = action.Name;
  d.pending++;
  if (d.queue.size() < kCapacity && d.parked.empty()) {
    d.queue.push_back(std::move(action));
  } else {
    d.parked.push_back(std::move(action));
  }
  size_t waiting = d.queue.size();
  d.Pump(lock);
  lock.unlock();
  if (base::log::Enabled(base::log::Level::Debug)) {
    double pct = 100.0 * static_cast<double>(waiting) / static_cast<double>(kCapacity);
    base::log::Debug("Add action to query",
                     {{"action", name},
                      {"queue size", fmt::format("{}/{} ({:.0f}%)", waiting, kCapacity, pct)}});
  }
}

void QueryExecutor::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->room.notify_all();
  }
  runtime::Runtime::PostNow(impl_->loop, [d = impl_] {
    d->cut_delays = true;
    if (d->delay) d->delay->Cancel();
  });
}

void QueryExecutor::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    impl_->room.notify_all();
  }
  WaitQueueEmpty();
}

void QueryExecutor::WaitQueueEmpty() {
  std::unique_lock lock(impl_->mu);
  impl_->room.wait(lock, [&] { return impl_->pending == 0; });
}

size_t QueryExecutor::Waiting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size() + impl_->parked.size();
}

}  // namespace ffrule::ffprocess
