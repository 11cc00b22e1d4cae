// Every supervision timing of the engine, in one place. The product uses the
// defaults; tests scale them down in the Engine they make.
#pragma once
#include <chrono>

namespace ffrule::ffprocess {

struct Timings {
  // After a child exits, output pipes still held open by its descendants are
  // closed this long after the exit.
  std::chrono::nanoseconds PipeGrace = std::chrono::seconds(5);
  // An action's deadline is its start delay plus this, counted from the
  // moment the queue takes it.
  std::chrono::nanoseconds ActionDeadline = std::chrono::seconds(60);
  // A stop sends SIGTERM, waits this long for the exit, then sends SIGKILL
  // (SIGKILL alone leaves recordings such as mp4 without their index).
  std::chrono::nanoseconds StopWait = std::chrono::seconds(3);
  // Restarts after an exit count against restart_limit for this long.
  std::chrono::nanoseconds RestartWindow = std::chrono::minutes(75);
  // The pause once restart_limit restarts fell within RestartWindow.
  std::chrono::nanoseconds RestartLimitPause = std::chrono::minutes(60);
  // The unit of a description's restart_time.
  std::chrono::nanoseconds RestartTimeUnit = std::chrono::seconds(1);
  // A running child's /proc metrics are read this often (the pace at which
  // the stream list shows them).
  std::chrono::nanoseconds MetricsPace = std::chrono::milliseconds(500);
};

}  // namespace ffrule::ffprocess
