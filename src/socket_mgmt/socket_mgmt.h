// The push message of the WebSocket channel and the queue it travels on.
// Producers encode a SocketData once and put it on the queue without ever
// waiting: a full queue drops its oldest message. Start-up makes the one
// queue of the service and hands it to every producer and to the WebSocket
// sender. PushQueue is safe from any thread.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace socket_mgmt {

using Message = std::shared_ptr<const std::string>;

class PushQueue {
 public:
  static constexpr size_t kCapacity = 1000;
  explicit PushQueue(size_t capacity = kCapacity) : capacity_(capacity) {}
  PushQueue(const PushQueue&) = delete;
  PushQueue& operator=(const PushQueue&) = delete;

  // Adds the message; when the queue is full the oldest message is dropped
  // with a WARN line first.
  void Push(Message m) FFV_EXCLUDES(mu_);
  // The oldest message, or null when the queue is empty.
  Message TryPop() FFV_EXCLUDES(mu_);
  size_t Size() const FFV_EXCLUDES(mu_);
  // Called after a message went into an empty queue (outside the lock), so
  // the sender can sleep while there is nothing to send. Null: no one is
  // woken.
  void SetWaker(std::function<void()> w) FFV_EXCLUDES(mu_);

 private:
  const size_t capacity_;
  mutable base::Mutex mu_;
  std::deque<Message> q_ FFV_GUARDED_BY(mu_);
  std::function<void()> waker_ FFV_GUARDED_BY(mu_);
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
  // Encodes the record and puts it on `queue`; never waits.
  base::Error SendToSocket(PushQueue& queue) const;
};

}  // namespace socket_mgmt
