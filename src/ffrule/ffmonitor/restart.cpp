/*
 * Turns a monitor's weak reference into a restart request, holding the stream only for that call.
 */
#include "ffrule/ffmonitor/restart.h"

#include "ffrule/ffmsg/ffmsg.h"

namespace ffrule::ffmonitor {

void RequestRestart(const std::weak_ptr<MonitoredProcess>& proc, const std::string& text) {
  if (auto p = proc.lock()) p->RestartProcessWithMsg(ffmsg::LogMsg{ffmsg::EventEnded, text});
}

}  // namespace ffrule::ffmonitor
