// A started child as a stream's core drives it: the seam between the
// supervision and a real process. The service's runs are local processes
// (RunIO, made by SpawnLocal); a test gives the engine a spawner of its own,
// whose runs it drives by hand.
// Loop only: a run is made, driven and reports on the stream's loop.
#pragma once
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace boost::asio {
class io_context;
}

namespace ffrule::fflog {
class LogRecordChannel;
}

namespace ffrule::ffprocess {

struct Command;

class ChildRun {
 public:
  // What a run reports, on the loop.
  class Sink {
   public:
    virtual ~Sink() = default;
    // A line of either pipe, in the order read (empty lines are skipped).
    virtual void OnLine(std::string_view line) = 0;
    // The child exited and was reaped (WaitError tells how).
    virtual void OnChildExited() = 0;
    // Both pipes are closed: every line of the run has been reported.
    virtual void OnPipesClosed() = 0;
  };

  virtual ~ChildRun() = default;
  // Begins the exit watch and the reads.
  virtual void Begin() = 0;
  // Sends `sig` to the child: 0, or the errno (ESRCH once it was reaped).
  virtual int Signal(int sig) = 0;
  // Reads what the pipes still hold, reports it and closes them (the pipe
  // grace is over); OnPipesClosed follows.
  virtual void CloseAfterDrain() = 0;
  // Drops the sink: nothing more is reported (the run has ended).
  virtual void Detach() = 0;
  virtual pid_t Pid() const = 0;
  virtual bool Exited() const = 0;
  // "" for exit status 0, else the wait's text ("exit status 1", "signal: killed").
  virtual const std::string& WaitError() const = 0;
};

// Starts the command's program (`Path`, `Args`) on `loop`, reporting to
// `sink`; `log` (may be null) is the channel whose fill holds the reads back.
// An error's text is the start's failure as the stream reports it.
using Spawner = std::function<base::Result<std::shared_ptr<ChildRun>>(
    boost::asio::io_context& loop, const Command& c, std::shared_ptr<ChildRun::Sink> sink,
    std::shared_ptr<fflog::LogRecordChannel> log)>;

// The service's spawner: a local process (Spawn) and its I/O (RunIO).
base::Result<std::shared_ptr<ChildRun>> SpawnLocal(boost::asio::io_context& loop, const Command& c,
                                                   std::shared_ptr<ChildRun::Sink> sink,
                                                   std::shared_ptr<fflog::LogRecordChannel> log);

}  // namespace ffrule::ffprocess
