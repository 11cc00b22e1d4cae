// A stream's serial action queue: actions run one at a time in the order of
// addition on the engine's event loop, each under a deadline of its start
// delay plus the action deadline, counted from the moment the queue takes it.
// Failures are logged here, never returned. Safe from any thread.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace ffrule::ffprocess {

// What a step gets: its deadline (only "Stop" consults it).
struct ActionContext {
  std::chrono::steady_clock::time_point Deadline;
  bool Expired() const { return std::chrono::steady_clock::now() >= Deadline; }
};

// A step reports its end through `done`, exactly once, from any thread; a
// step may therefore wait without holding a loop thread.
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

  // A queue whose task is ready at once.
  static std::shared_ptr<QueryExecutor> NewQueryExecutor();
  ~QueryExecutor();
  QueryExecutor(const QueryExecutor&) = delete;
  QueryExecutor& operator=(const QueryExecutor&) = delete;

  // Returns once the action is queued; waits while kCapacity actions wait.
  void AddAction(Action action);
  // Closes the queue: the actions still queued run (a pending start delay is
  // cut short), then the task ends. Later additions are dropped. Does not wait.
  void Close();
  // Closes the queue (later additions are dropped) and waits until every
  // queued action has run, delays included. Not from a loop thread.
  void Stop();
  // Waits until every action added so far has finished. Not from a loop thread.
  void WaitQueueEmpty();
  // Actions waiting (not counting the one running).
  size_t Waiting() const;

 private:
  QueryExecutor();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ffrule::ffprocess
