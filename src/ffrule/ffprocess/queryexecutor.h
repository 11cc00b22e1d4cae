// A stream's serial action queue: actions run one at a time, in the order of
// addition, on the stream's loop, each under a deadline of its start delay
// plus the action deadline, counted from the moment the queue takes it.
// Failures are logged here, never returned.
// Thread-safety: AddAction, Close and Waiting are safe from any thread. A
// caller on a loop thread never waits: an action that finds the queue full
// waits behind it, in order, as a suspended caller would. A caller on any
// other thread waits while the queue is full. Stop and WaitQueueEmpty wait
// and must not be called on a loop thread.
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

// A step reports its end through `done`, exactly once, on the queue's loop;
// a step may therefore wait without holding the loop.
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
 public:
  static constexpr size_t kCapacity = 255;

  // A queue whose steps run on `loop`, each with `deadline` after its delay,
  // both counted on `clock`.
  static std::shared_ptr<QueryExecutor> NewQueryExecutor(
      boost::asio::io_context& loop, std::chrono::nanoseconds deadline,
      std::shared_ptr<base::Clock> clock = base::Clock::System());
  ~QueryExecutor();
  QueryExecutor(const QueryExecutor&) = delete;
  QueryExecutor& operator=(const QueryExecutor&) = delete;

  // Queues the action (see the thread-safety note above).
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
  // Actions waiting (not counting the one running).
  size_t Waiting() const;

 private:
  QueryExecutor();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ffrule::ffprocess
