// The push message of the WebSocket channel and the queue producers hand it
// to. A producer encodes a SocketData once and pushes it without ever
// waiting: the queue hands the one shared message to each subscriber (a
// connected client), which posts it to its own loop. The queue holds no
// messages itself; each subscriber bounds what it has yet to send on with a
// Backlog, the oldest dropped with a WARN line. Start-up makes the one queue
// of the service and hands it to every producer and to the WebSocket hub.
// Thread-safety: PushQueue, SubscriberSet and Backlog are safe from any
// thread; the subscriber list is replaced whole on join and leave and read
// without a lock.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_shared.h"
#include "base/error.h"
#include "base/json.h"

namespace socket_mgmt {

using Message = std::shared_ptr<const std::string>;

// What the queue hands its messages to.
class Subscriber {
 public:
  // Called on the producer's thread for every message pushed while the
  // subscriber is joined (and for a push already under way when it leaves):
  // takes the message without waiting and without calling back into the
  // queue.
  virtual void Deliver(const Message& m) = 0;
  // The messages handed over and not yet taken on the subscriber's side.
  virtual size_t Waiting() const = 0;

 protected:
  ~Subscriber() = default;
};

// The subscribers joined now: an immutable list, replaced whole by Join and
// Leave (writers never undo each other), read by producers without a lock.
class SubscriberSet {
 public:
  using List = std::vector<std::shared_ptr<Subscriber>>;

  SubscriberSet() = default;
  SubscriberSet(const SubscriberSet&) = delete;
  SubscriberSet& operator=(const SubscriberSet&) = delete;

  // Adds `s`; false (nothing added) once the set is closed.
  bool Join(std::shared_ptr<Subscriber> s);
  // Removes `s`; whether it was there.
  bool Leave(const Subscriber* s);
  // Empties the set for good: later pushes reach no one, later joins fail.
  void Close();
  // The list as it is now; null once closed. Never changed: a later join or
  // leave makes a new one.
  std::shared_ptr<const List> Snapshot() const { return list_.Load(); }
  size_t Size() const;

 private:
  base::AtomicShared<const List> list_{std::make_shared<const List>()};
};

// The WARN of a full backlog unless its owner names another.
inline constexpr const char* kQueueFullWarning =
    "socket queue full, dropping oldest message to make room";

// The messages one subscriber has been handed and not yet sent on, at most
// `capacity`, whether still posted to its loop or waiting in the loop's own
// queue: the producer side counts each in (Add) before it posts it, the
// loop counts each out (Release) as it leaves for good. When the whole
// capacity waits, each further message makes the oldest waiting one
// dropped, with the backlog's WARN: the producer never waits, and a slow
// subscriber keeps the newest messages.
class Backlog {
 public:
  explicit Backlog(size_t capacity, const char* warning = kQueueFullWarning)
      : capacity_(capacity), warning_(warning) {}
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // Any thread, before the message is posted.
  void Add();
  // On the subscriber's loop, as each posted message comes up, before it
  // joins the loop's queue: true (once per drop) while one of the oldest
  // waiting is to be dropped. The loop drops the front of its own queue
  // for each, or, with its queue empty, the message that came up (and
  // asks no further for it). A dropped message is not released.
  bool DropOldest();
  // On the loop, once for each message that leaves the queue to be sent.
  void Release() { waiting_.fetch_sub(1, std::memory_order_relaxed); }
  // The messages waiting that are not dropped.
  size_t Size() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  const size_t capacity_;
  const char* const warning_;
  std::atomic<size_t> waiting_{0};  // added, neither released nor marked dropped
  // The oldest waiting that are dropped when the loop comes to them.
  std::atomic<size_t> drop_{0};
};

class PushQueue {
 public:
  static constexpr size_t kCapacity = 1000;
  // `capacity`: what a subscriber's Backlog may hold unless it chooses.
  explicit PushQueue(size_t capacity = kCapacity)
      : capacity_(capacity), set_(std::make_shared<SubscriberSet>()) {}
  PushQueue(const PushQueue&) = delete;
  PushQueue& operator=(const PushQueue&) = delete;

  // Hands the message to every subscriber joined now, on the calling
  // thread, without waiting; with none it is lost.
  void Push(Message m) const;
  // The most messages a joined subscriber has yet to take (0 with none).
  size_t Size() const;
  // What a subscriber's backlog may hold unless it chooses.
  size_t Capacity() const { return capacity_; }
  // The set subscribers join and leave; shared, so that a subscriber may
  // leave it after the queue is gone.
  const std::shared_ptr<SubscriberSet>& Subscribers() const { return set_; }

 private:
  const size_t capacity_;
  const std::shared_ptr<SubscriberSet> set_;
};

// One push: four parts, each producer filling exactly one. A part holds the
// JSON text of its value as its producer encoded it; an absent part is
// written as null, and every key is always written.
struct SocketData {
  std::optional<std::string> DP;             // "dp": list of DisplayProcess
  std::optional<std::string> SocketState;    // "socket_state": SocketState
  std::optional<std::string> Log;            // "log": list of LogRecord
  std::optional<std::string> ServersStatus;  // "servers_status": list of DisplayServer

  void WriteJson(base::JsonWriter& w) const;
  // Encodes the record once and pushes it on `queue`; never waits.
  base::Error SendToSocket(PushQueue& queue) const;
};

}  // namespace socket_mgmt
