#include "ffrule/ffmonitor/restart.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ffrule/ffmsg/ffmsg.h"
#include "ffrule/runtime/runtime.h"

namespace ffrule::ffmonitor {

void RestartInBackground(std::weak_ptr<ffprocess::MonitoredProcess> proc, std::string text) {
  boost::asio::post(runtime::Runtime::Blocking(), [proc = std::move(proc), text = std::move(text)] {
    if (auto p = proc.lock()) p->RestartProcessWithMsg(ffmsg::LogMsg{ffmsg::EventEnded, text});
  });
}

}  // namespace ffrule::ffmonitor
