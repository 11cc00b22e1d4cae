// How a monitor asks for its stream's restart, from its tick on the stream's
// loop: queuing a restart never waits there. Safe from any thread.
#pragma once
#include <memory>
#include <string>

#include "ffrule/ffmonitor/monitored_process.h"

namespace ffrule::ffmonitor {

// Publishes an EventEnded message with `text` on the stream, then queues its
// restart (merged into one already queued); nothing happens when the stream
// is gone.
void RequestRestart(const std::weak_ptr<MonitoredProcess>& proc, const std::string& text);

}  // namespace ffrule::ffmonitor
