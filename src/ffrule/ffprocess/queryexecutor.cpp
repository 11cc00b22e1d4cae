#include "ffrule/ffprocess/queryexecutor.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "ffrule/ffprocess/timings.h"
#include "ffrule/runtime/runtime.h"

namespace ffrule::ffprocess {

namespace asio = boost::asio;
using runtime::Runtime;

QueryAction SyncAction(std::function<base::Error(const ActionContext&)> fn) {
  return [fn = std::move(fn)](const ActionContext& ctx, ActionDone done) { done(fn(ctx)); };
}

struct QueryExecutor::Impl : std::enable_shared_from_this<Impl> {
  mutable std::mutex mu;
  std::condition_variable changed;
  // Guarded by mu.
  std::deque<Action> queue;
  bool running = false;  // an action has been taken and not yet finished
  bool closed = false;
  bool cut_delays = false;  // a closed stream's queue runs its rest at once
  size_t pending = 0;  // added and not finished (queueWg)
  std::optional<asio::steady_timer> delay;  // the running action's start delay

  // Takes the next action when none runs. Called with mu held.
  void Pump(std::unique_lock<std::mutex>& lock) {
    if (running || queue.empty()) {
      if (!running && queue.empty()) changed.notify_all();
      return;
    }
    Action a = std::move(queue.front());
    queue.pop_front();
    running = true;
    changed.notify_all();
    lock.unlock();
    asio::post(Runtime::Io(), [self = shared_from_this(), a = std::move(a)]() mutable {
      self->Execute(std::move(a));
    });
    lock.lock();
  }

  void Execute(Action a) {
    auto now = std::chrono::steady_clock::now();
    ActionContext ctx{now + a.DelayBefore + GetTimings().ActionDeadline};
    if (a.DelayBefore <= std::chrono::nanoseconds::zero()) return Run(std::move(a), ctx);
    std::unique_lock lock(mu);
    delay.emplace(Runtime::Io(), std::chrono::duration_cast<asio::steady_timer::duration>(a.DelayBefore));
    if (cut_delays) delay->cancel();
    delay->async_wait([self = shared_from_this(), a = std::move(a), ctx](const boost::system::error_code&) mutable {
      // A cancelled delay (the queue was closed) runs the step at once.
      self->Run(std::move(a), ctx);
    });
  }

  void Run(Action a, ActionContext ctx) {
    auto once = std::make_shared<std::once_flag>();
    auto name = a.Name;
    a.Fn(ctx, [self = shared_from_this(), once, name, ctx](base::Error err) {
      std::call_once(*once, [&] {
        if (ctx.Expired()) {
          base::log::Error("action execution timed out", {{"action", name}});
        } else if (err) {
          base::log::Error("failed to execute action", {{"action", name}, {"error", err.Text()}});
        }
        std::unique_lock lock(self->mu);
        self->delay.reset();
        self->running = false;
        self->pending--;
        self->Pump(lock);
      });
    });
  }
};

QueryExecutor::QueryExecutor() : impl_(std::make_shared<Impl>()) {}
QueryExecutor::~QueryExecutor() = default;

std::shared_ptr<QueryExecutor> QueryExecutor::NewQueryExecutor() {
  return std::shared_ptr<QueryExecutor>(new QueryExecutor());
}

void QueryExecutor::AddAction(Action action) {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return impl_->closed || impl_->queue.size() < kCapacity; });
  if (impl_->closed) return;
  std::string name = action.Name;
  impl_->pending++;
  impl_->queue.push_back(std::move(action));
  size_t waiting = impl_->queue.size();
  impl_->Pump(lock);
  lock.unlock();
  if (base::log::Enabled(base::log::Level::Debug)) {
    double pct = 100.0 * static_cast<double>(waiting) / static_cast<double>(kCapacity);
    base::log::Debug("Add action to query",
                     {{"action", name}, {"queue size", fmt::format("{}/{} ({:.0f}%)", waiting, kCapacity, pct)}});
  }
}

void QueryExecutor::Close() {
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
  impl_->cut_delays = true;
  if (impl_->delay) impl_->delay->cancel();
  impl_->changed.notify_all();
}

void QueryExecutor::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    impl_->changed.notify_all();
  }
  WaitQueueEmpty();
}

void QueryExecutor::WaitQueueEmpty() {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return impl_->pending == 0; });
}

size_t QueryExecutor::Waiting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size();
}

}  // namespace ffrule::ffprocess
