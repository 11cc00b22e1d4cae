#include "ffrule/ffprocess/run_io.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <utility>

#include "base/command.h"
#include "ffrule/fflog/fflog.h"
#include "ffrule/ffprocess/procdesc.h"
#include "ffrule/runtime/runtime.h"

namespace ffrule::ffprocess {

namespace asio = boost::asio;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace {

// At most this much is read from a pipe when its grace is over: a
// descendant that goes on writing cannot keep the run from ending.
constexpr size_t kMaxDrain = size_t{1} << 20;

}  // namespace

struct RunIO::Pipe {
  explicit Pipe(asio::io_context& loop) : sd(loop) {}
  asio::posix::stream_descriptor sd;
  LineSplitter split;
  std::unique_ptr<char[]> buf;
  bool in_flight = false;  // a wait or a read is under way (its handler has not run)
  size_t rest_off = 0;     // bytes of buf read but not yet split: [rest_off, rest_off + rest_len)
  size_t rest_len = 0;
  bool eof = false;         // the pipe ended after those bytes
  bool held = false;        // waiting for room in the log channel
  bool short_read = false;  // the last read found the pipe emptied
};

struct RunIO::Exit {
  explicit Exit(asio::io_context& loop) : sd(loop), retry(loop) {}
  asio::posix::stream_descriptor sd;
  asio::steady_timer retry;
};

RunIO::RunIO(asio::io_context& loop, pid_t pid, std::shared_ptr<Sink> sink,
             std::shared_ptr<fflog::LogRecordChannel> log)
    : loop_(loop), pid_(pid), sink_(std::move(sink)), log_(std::move(log)) {
  pipes_[0] = std::make_unique<Pipe>(loop);
  pipes_[1] = std::make_unique<Pipe>(loop);
  exit_ = std::make_unique<Exit>(loop);
}

base::Result<std::shared_ptr<RunIO>> RunIO::Make(asio::io_context& loop, const SpawnedChild& child,
                                                 std::shared_ptr<Sink> sink,
                                                 std::shared_ptr<fflog::LogRecordChannel> log) {
  FFV_LOOP_ONLY(loop);
  std::shared_ptr<RunIO> run(new RunIO(loop, child.pid, std::move(sink), std::move(log)));
  // Registering a descriptor with the loop can fail (the system's limit of
  // watched descriptors, no memory): assigned with an error code, never an
  // exception out of the loop. The exit watch comes last, so that until
  // then the child can be ended through its pidfd here.
  boost::system::error_code ec;
  asio::posix::stream_descriptor* targets[] = {&run->pipes_[0]->sd, &run->pipes_[1]->sd,
                                               &run->exit_->sd};
  const int fds[] = {child.out_fd, child.err_fd, child.pidfd};
  size_t adopted = 0;
  for (; adopted < 3; adopted++) {
    targets[adopted]->assign(fds[adopted], ec);
    if (ec) break;
    // The pipes are read here, not by the reactor: a read never blocks.
    if (adopted < 2) targets[adopted]->non_blocking(true, ec);
    if (ec) {
      adopted++;  // assigned: closed with its descriptor object
      break;
    }
  }
  if (!ec) return {run, {}};
  // Not adopted: ours to close. The child is killed and reaped now, so that
  // nothing of the failed start keeps running.
  SignalChild(child.pidfd, SIGKILL);
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd), &info, WEXITED) !=
             0 &&
         errno == EINTR) {
  }
  for (size_t i = adopted; i < 3; i++) ::close(fds[i]);
  run->sink_.reset();
  return {nullptr, base::Errorf("error on start cmd process: watch child output: {}",
                                base::ErrnoText(ec.value()))};
}

RunIO::~RunIO() = default;

void RunIO::Begin() {
  FFV_LOOP_ONLY(loop_);
  exit_->sd.async_wait(
      asio::posix::stream_descriptor::wait_read,
      [self = shared_from_this()](const boost::system::error_code& ec) { self->OnExit(ec); });
  Read(0);
  Read(1);
}

int RunIO::Signal(int sig) {
  FFV_LOOP_ONLY(loop_);
  if (exited_ || !exit_->sd.is_open()) return ESRCH;
  return SignalChild(exit_->sd.native_handle(), sig);
}

void RunIO::Detach() {
  FFV_LOOP_ONLY(loop_);
  sink_.reset();
}

pid_t RunIO::Pid() const {
  FFV_LOOP_ONLY(loop_);
  return pid_;
}

bool RunIO::Exited() const {
  FFV_LOOP_ONLY(loop_);
  return exited_;
}

const std::string& RunIO::WaitError() const {
  FFV_LOOP_ONLY(loop_);
  return wait_err_;
}

bool RunIO::PipesClosed() const {
  FFV_LOOP_ONLY(loop_);
  return closed_[0] && closed_[1];
}

void RunIO::Read(int i) {
  Pipe& p = *pipes_[i];
  if (closed_[i] || p.in_flight) return;
  if (!p.buf) p.buf = std::make_unique<char[]>(kReadChunk);
  ssize_t n;
  do {
    n = ::read(p.sd.native_handle(), p.buf.get(), kReadChunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Wait(i);
  p.rest_off = 0;
  p.rest_len = n > 0 ? static_cast<size_t>(n) : 0;
  p.short_read = p.rest_len < kReadChunk;
  // The end of the pipe (or a read error) comes after what the read brought.
  if (n <= 0) p.eof = true;
  // A large read means a fast writer: the loop comes back after its short
  // pace.
  if (p.rest_len >= kHotRead) runtime::Runtime::MarkHot();
  if (!Drain(i)) return Hold(i);
  if (p.eof) return CloseAtEnd(i);
  if (p.rest_len == 0 && static_cast<size_t>(n) == kReadChunk) {
    // The pipe may hold more: it is read again after what else is ready
    // on the loop, without waiting for it to be reported.
    p.in_flight = true;
    asio::post(loop_, [self = shared_from_this(), i] { self->OnReady(i); });
    return;
  }
  // A short read found the pipe empty: no second read to learn that, the
  // pipe is read again once the kernel reports it readable.
  Wait(i);
}

void RunIO::Wait(int i) {
  Pipe& p = *pipes_[i];
  p.in_flight = true;
  // The descriptor's readiness is reported on edges, but every wait re-arms
  // it (the reactor modifies its registration), and the kernel reports a
  // re-armed descriptor at once when it is readable: a line written after
  // the last read, however long ago that was, is never left unreported.
  p.sd.async_wait(
      asio::posix::stream_descriptor::wait_read,
      [self = shared_from_this(), i](const boost::system::error_code&) { self->OnReady(i); });
}

void RunIO::OnReady(int i) {
  Pipe& p = *pipes_[i];
  p.in_flight = false;
  if (closed_[i]) return;
  if (closing_) return DrainAndClose(i);
  // A failed wait shows as the read's error, which ends the pipe.
  Read(i);
}

void RunIO::Resume(int i) {
  FFV_LOOP_ONLY(loop_);
  Pipe& p = *pipes_[i];
  p.held = false;
  if (closed_[i] || p.in_flight) return;
  if (closing_) return DrainAndClose(i);
  if (!Drain(i)) return Hold(i);
  if (p.eof) return CloseAtEnd(i);
  // A pipe that its last read emptied is read again once the kernel
  // reports it readable (within this round when it is), not on the chance.
  if (p.short_read) return Wait(i);
  Read(i);
}

bool RunIO::Drain(int i) {
  Pipe& p = *pipes_[i];
  // The lines of a round's reads enter the log channel together, at the
  // round's end (or once a batch of them waits); a context that has no
  // rounds hands them on after this read.
  bool flush_here = false;
  if (log_ && p.rest_len > 0 && log_->Gather()) {
    flush_here = !runtime::Runtime::AtRoundEnd([log = log_] { log->FlushGathered(); });
  }
  struct Flush {
    fflog::LogRecordChannel* log;
    ~Flush() {
      if (log) log->FlushGathered();
    }
  } flush{flush_here ? log_.get() : nullptr};
  while (p.rest_len > 0) {
    bool full = false;
    size_t used = p.split.FeedUntil(std::string_view(p.buf.get() + p.rest_off, p.rest_len),
                                    [&](std::string_view line) {
                                      if (!line.empty() && sink_) sink_->OnLine(line);
                                      full = log_ && log_->Full();
                                      return !full;
                                    });
    p.rest_off += used;
    p.rest_len -= used;
    if (full) return false;
  }
  // Nothing more is read while the receiver is behind.
  return !(log_ && log_->Full());
}

void RunIO::Hold(int i) {
  Pipe& p = *pipes_[i];
  if (p.held) return;
  p.held = true;
  // The receiver is behind: this pipe waits with what it read still unsent,
  // and so does the child once the pipe's own buffer is full.
  std::weak_ptr<RunIO> weak = weak_from_this();
  log_->WhenRoom([weak, &loop = loop_, i] {
    runtime::Runtime::PostNow(loop, [weak, i] {
      if (auto self = weak.lock()) self->Resume(i);
    });
  });
}

void RunIO::Emit(int i, std::string_view data) {
  pipes_[i]->split.Feed(data, [this](std::string_view line) {
    if (!line.empty() && sink_) sink_->OnLine(line);
  });
}

void RunIO::CloseAtEnd(int i) {
  Pipe& p = *pipes_[i];
  // What is left without a line end is the last line.
  p.split.Flush([this](std::string_view line) {
    if (!line.empty() && sink_) sink_->OnLine(line);
  });
  boost::system::error_code ignored;
  p.sd.close(ignored);
  closed_[i] = true;
  if (PipesClosed() && sink_) sink_->OnPipesClosed();
}

void RunIO::CloseAfterDrain() {
  FFV_LOOP_ONLY(loop_);
  closing_ = true;
  for (int i = 0; i < 2; i++) {
    if (closed_[i]) continue;
    if (pipes_[i]->in_flight) {
      // Its handler drains and closes.
      boost::system::error_code ignored;
      pipes_[i]->sd.cancel(ignored);
    } else {
      DrainAndClose(i);
    }
  }
}

void RunIO::DrainAndClose(int i) {
  Pipe& p = *pipes_[i];
  if (closed_[i]) return;
  // The last of the run is read whatever the receiver's state: it is bounded.
  if (p.rest_len > 0) Emit(i, std::string_view(p.buf.get() + p.rest_off, p.rest_len));
  p.rest_len = 0;
  char buf[16384];
  size_t total = 0;
  while (total < kMaxDrain) {
    ssize_t n = ::read(p.sd.native_handle(), buf, sizeof buf);
    if (n > 0) {
      Emit(i, std::string_view(buf, static_cast<size_t>(n)));
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  CloseAtEnd(i);
}

void RunIO::OnExit(const boost::system::error_code& ec) {
  if (exited_) return;
  if (ec) {
    wait_err_ = "wait: " + ec.message();
  } else if (auto reaped = ReapChild(exit_->sd.native_handle())) {
    wait_err_ = std::move(*reaped);
  } else {
    // Ready, but not yet a zombie: try again in a moment. Giving up here
    // would leave the child unreaped for good.
    exit_->retry.expires_after(std::chrono::milliseconds(1));
    exit_->retry.async_wait(
        [self = shared_from_this()](const boost::system::error_code& rec) { self->OnExit(rec); });
    return;
  }
  boost::system::error_code ignored;
  exit_->sd.close(ignored);
  exited_ = true;
  if (sink_) sink_->OnChildExited();
}

base::Result<std::shared_ptr<ChildRun>> SpawnLocal(asio::io_context& loop, const Command& c,
                                                   std::shared_ptr<ChildRun::Sink> sink,
                                                   std::shared_ptr<fflog::LogRecordChannel> log) {
  auto [child, serr] = Spawn(c.Path, c.Args);
  if (serr) return {nullptr, serr};
  auto [run, rerr] = RunIO::Make(loop, child, std::move(sink), std::move(log));
  if (rerr) return {nullptr, rerr};
  return {std::move(run), {}};
}

}  // namespace ffrule::ffprocess
