// The I/O of one local run: the child (addressed only through its pidfd),
// its two output pipes and the exit watch, on the stream's (paced) loop, so
// one wake-up of the loop reads the lines of many runs. The pipes of all the
// loop's runs are watched in one set of the loop's, level-triggered and
// registered once, so a read costs no re-arm of its own. A large read (a fast
// writer) brings the loop back after its short pace. While the log channel is
// full the pipes are not read (the child is held back, nothing is dropped)
// until the channel has room again.
// Loop only: it is made and used on the loop it was made for (the stream's),
// by the stream's core; each public entry checks that (FFV_LOOP_ONLY) in the
// debug builds. Only the last reference may be dropped elsewhere.
#pragma once
#include <sys/types.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ffrule/ffprocess/child.h"
#include "ffrule/ffprocess/child_run.h"
#include "ffrule/ffprocess/line_framing.h"

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace ffrule::fflog {
class LogRecordChannel;
}

namespace ffrule::ffprocess {

class RunIO final : public ChildRun, public std::enable_shared_from_this<RunIO> {
 public:
  using Sink = ChildRun::Sink;

  // Bytes asked of one pipe per read: enough for the lines a chatty child
  // writes within one pace, small enough to keep idle streams cheap.
  static constexpr size_t kReadChunk = 8192;
  // A read of this much brings the loop back after its short pace: a child
  // that writes it within that pace would fill its pipe (64 KiB) before the
  // long one is over and wait on it; an ordinary chatty child writes a few
  // hundred bytes a pace and leaves the pace alone.
  static constexpr size_t kHotRead = kReadChunk / 4;
  // Full reads of one pipe at one look of the loop: a pipe's buffer.
  static constexpr size_t kReadsPerLook = 8;

  // Takes over the child's descriptors, registering them with the loop.
  // `log` may be null (no holding back). When the loop refuses one (its
  // system limits reached), the child is killed and reaped, every
  // descriptor closed and "error on start cmd process: %s" returned.
  static base::Result<std::shared_ptr<RunIO>> Make(boost::asio::io_context& loop,
                                                   const SpawnedChild& child,
                                                   std::shared_ptr<Sink> sink,
                                                   std::shared_ptr<fflog::LogRecordChannel> log);
  ~RunIO() override;
  RunIO(const RunIO&) = delete;
  RunIO& operator=(const RunIO&) = delete;

  void Begin() override;
  int Signal(int sig) override;
  void CloseAfterDrain() override;
  void Detach() override;
  pid_t Pid() const override;
  bool Exited() const override;
  const std::string& WaitError() const override;
  bool PipesClosed() const;

 private:
  RunIO(boost::asio::io_context& loop, pid_t pid, std::shared_ptr<Sink> sink,
        std::shared_ptr<fflog::LogRecordChannel> log);
  struct Pipe;
  class PipeSet;
  // Reads what the pipe holds now and reports it.
  void Read(int i);
  void Unwatch(Pipe& p);
  // The set reports the pipe readable.
  void OnReady(int i);
  // Reports the read bytes not yet reported; false when the log channel
  // filled up first (the rest waits).
  bool Drain(int i);
  void Hold(int i);
  // The log channel has room again: reports what the held pipe still holds.
  void Resume(int i);
  // Reports `data` whatever the log channel's state.
  void Emit(int i, std::string_view data);
  void CloseAtEnd(int i);
  void DrainAndClose(int i);
  void OnExit(const boost::system::error_code& ec);

  boost::asio::io_context& loop_;
  PipeSet& set_;  // the loop's, shared by its runs
  const pid_t pid_;
  std::shared_ptr<Sink> sink_;
  const std::shared_ptr<fflog::LogRecordChannel> log_;
  std::array<std::unique_ptr<Pipe>, 2> pipes_;
  struct Exit;
  std::unique_ptr<Exit> exit_;  // the pidfd (readable once the child exited) and a reap retry
  bool exited_ = false;
  bool closing_ = false;
  std::array<bool, 2> closed_{false, false};
  std::string wait_err_;
};

}  // namespace ffrule::ffprocess
