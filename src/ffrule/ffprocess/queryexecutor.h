// A stream's serial action queue: actions run one at a time, in the order of
// addition, on the stream's loop, each under a deadline of its start delay
// plus the action deadline, counted from the moment the queue takes it.
// Failures are logged here, never returned.
// Thread-safety: loop only, but for its admission: Admit, AddAction, Close
// and Waiting are safe from any thread and post to the loop what it must do.
// Off the loops, admission waits while the queue is full, and Stop and
// WaitQueueEmpty wait for it to empty; a loop caller never waits (what it
// adds beyond the bound waits behind the others, in order).
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace boost::asio {
class io_context;
}

namespace ffrule::ffprocess {

// What a step gets: its deadline (only "Stop" consults it), on the queue's
// clock, which outlives every action of the queue.
struct ActionContext {
  base::Clock::TimePoint Deadline;
  const base::Clock* clock = nullptr;
  bool Expired() const { return clock->Now() >= Deadline; }
};

// A step reports its end through `done`, exactly once; the end is taken on
// the queue's loop (a report from elsewhere is posted there), so a step may
// wait without holding the loop.
using ActionDone = std::function<void(base::Error)>;
using QueryAction = std::function<void(const ActionContext&, ActionDone done)>;

// Wraps a step that finishes before it returns.
QueryAction SyncAction(std::function<base::Error(const ActionContext&)> fn);

struct Action {
  QueryAction Fn;
  std::string Name;
  std::chrono::nanoseconds DelayBefore{0};
};

class QueryExecutor {
  struct Impl;

 public:
  static constexpr size_t kCapacity = 255;

  // Places in the queue taken for the actions of one request, before the
  // request reaches the loop: its actions are added there in them, without
  // waiting. Places left unused go back when the holder is dropped (on any
  // thread). Move only.
  class Places {
   public:
    Places() = default;
    Places(Places&& o) noexcept;
    Places& operator=(Places&& o) noexcept;
    ~Places();
    // Loop only: queues `action` in one of the places. With none left it
    // takes another without waiting, as any loop caller does; an action
    // added after the queue was closed is dropped.
    void Add(Action action);

   private:
    friend class QueryExecutor;
    Places(std::shared_ptr<Impl> q, size_t n) : q_(std::move(q)), n_(n) {}
    void Release();
    std::shared_ptr<Impl> q_;
    size_t n_ = 0;
  };

  // A queue whose steps run on `loop`, each with `deadline` after its delay,
  // both counted on `clock`.
  static std::shared_ptr<QueryExecutor> NewQueryExecutor(
      boost::asio::io_context& loop, std::chrono::nanoseconds deadline,
      std::shared_ptr<base::Clock> clock = base::Clock::System());
  ~QueryExecutor();
  QueryExecutor(const QueryExecutor&) = delete;
  QueryExecutor& operator=(const QueryExecutor&) = delete;

  // Takes `n` places for a request (see the thread-safety note above: off
  // the loops it waits until they fit under the bound). None once closed.
  Places Admit(size_t n);
  // Queues the action: at once on the queue's loop, else posted there after
  // its place was taken.
  void AddAction(Action action);
  // Closes the queue: the actions still queued run (a pending start delay is
  // cut short), then the queue is idle for good. Later additions are dropped.
  // Does not wait.
  void Close();
  // Closes the queue (later additions are dropped) and waits until every
  // queued action has run, delays included.
  void Stop();
  // Waits until every action added so far has finished.
  void WaitQueueEmpty();
  // Places taken and not yet run: the actions waiting (not counting the one
  // running) and those of requests on their way to the loop.
  size_t Waiting() const;

 private:
  QueryExecutor();
  std::shared_ptr<Impl> impl_;
};

}  // namespace ffrule::ffprocess
