// How a monitor asks for its stream's restart: on a task of the blocking
// pool, so the monitor never waits for the stream's action queue. Safe from
// any thread.
#pragma once
#include <memory>
#include <string>

#include "ffrule/ffprocess/monitored_process.h"

namespace ffrule::ffmonitor {

// Publishes an EventEnded message with `text` on the stream, then queues its
// restart; nothing happens when the stream is gone.
void RestartInBackground(std::weak_ptr<ffprocess::MonitoredProcess> proc, std::string text);

}  // namespace ffrule::ffmonitor
