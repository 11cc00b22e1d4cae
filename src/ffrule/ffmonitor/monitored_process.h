// The view of a stream that its monitors get: the child's pid, the stream's
// id and name, restarts and a subscription to its messages. Implemented by
// FFproc's handle: the reads take what the stream's loop published, a
// restart posts to that loop (and never waits on a loop); every operation
// may be called from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ffrule/ffmsg/ffmsg.h"

namespace ffrule::ffmonitor {

class MonitoredProcess {
 public:
  virtual ~MonitoredProcess() = default;
  // The local child's pid while a started child runs.
  virtual std::optional<int> GetPID() const = 0;
  virtual int64_t ProcessID() const = 0;
  virtual std::string ProcessName() const = 0;
  virtual void RestartProcess() = 0;
  // Publishes `msg` on the stream's broker, then restarts.
  virtual void RestartProcessWithMsg(const ffmsg::LogMsg& msg) = 0;
  // Subscribes to the stream's messages; returns the unsubscribe operation.
  virtual std::function<void()> SubscribeMessages(
      std::function<void(const ffmsg::LogMsg&)> handler) = 0;
};

}  // namespace ffrule::ffmonitor
