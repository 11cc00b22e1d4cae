// The message a stream publishes on its broker: an output line, the start of
// a run or the end of a run. A plain value; thread-safe to copy.
#pragma once
#include <string>

namespace ffrule::ffmsg {

inline constexpr int EventLog = 0;      // an output line or a supervisor note
inline constexpr int EventStarted = 1;  // "Process started: %s"
inline constexpr int EventEnded = 2;    // the text that ends a run

struct LogMsg {
  int Event = EventLog;
  std::string Text;
};

}  // namespace ffrule::ffmsg
