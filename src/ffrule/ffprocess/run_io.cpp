#include "ffrule/ffprocess/run_io.h"

#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <utility>

#include "ffrule/fflog/fflog.h"
#include "ffrule/runtime/runtime.h"

namespace ffrule::ffprocess {

namespace asio = boost::asio;

namespace {

// At most this much is read from a pipe when its grace is over: a
// descendant that goes on writing cannot keep the run from ending.
constexpr size_t kMaxDrain = size_t{1} << 20;

}  // namespace

struct RunIO::Pipe {
  Pipe(asio::io_context& loop, int fd) : sd(loop, fd) {}
  asio::posix::stream_descriptor sd;
  LineSplitter split;
  std::unique_ptr<char[]> buf;
  bool in_flight = false;  // a read is under way (its handler has not run)
};

struct RunIO::Exit {
  Exit(asio::io_context& loop, int fd) : sd(loop, fd) {}
  asio::posix::stream_descriptor sd;
};

RunIO::RunIO(asio::io_context& loop, const SpawnedChild& child, std::shared_ptr<Sink> sink,
             std::shared_ptr<fflog::LogRecordChannel> log)
    : loop_(loop), pid_(child.pid), sink_(std::move(sink)), log_(std::move(log)) {
  pipes_[0] = std::make_unique<Pipe>(loop, child.out_fd);
  pipes_[1] = std::make_unique<Pipe>(loop, child.err_fd);
  exit_ = std::make_unique<Exit>(loop, child.pidfd);
}

RunIO::~RunIO() = default;

void RunIO::Begin() {
  exit_->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) { self->OnExit(ec); });
  Read(0);
  Read(1);
}

int RunIO::Signal(int sig) {
  if (exited_ || !exit_->sd.is_open()) return ESRCH;
  return SignalChild(exit_->sd.native_handle(), sig);
}

void RunIO::Detach() { sink_.reset(); }

void RunIO::Read(int i) {
  Pipe& p = *pipes_[i];
  if (closed_[i] || p.in_flight) return;
  if (!p.buf) p.buf = std::make_unique<char[]>(kReadChunk);
  p.in_flight = true;
  // A read, not a readiness wait: the reactor reads at once when the pipe
  // became readable since the last read, and no edge can be missed.
  p.sd.async_read_some(asio::buffer(p.buf.get(), kReadChunk),
                       [self = shared_from_this(), i](const boost::system::error_code& ec, size_t n) {
                         self->OnRead(i, ec, n);
                       });
}

void RunIO::Resume(int i) {
  if (closed_[i]) return;
  if (closing_) return DrainAndClose(i);
  Read(i);
}

void RunIO::Feed(int i, std::string_view data) {
  pipes_[i]->split.Feed(data, [this](std::string_view line) {
    if (!line.empty() && sink_) sink_->OnLine(line);
  });
}

void RunIO::OnRead(int i, const boost::system::error_code& ec, size_t n) {
  Pipe& p = *pipes_[i];
  p.in_flight = false;
  if (closed_[i]) return;
  if (n > 0) Feed(i, std::string_view(p.buf.get(), n));
  if (closing_) return DrainAndClose(i);
  if (ec) {
    // The end of the pipe (or a read error): what is left is the last line.
    p.split.Flush([this](std::string_view line) {
      if (!line.empty() && sink_) sink_->OnLine(line);
    });
    boost::system::error_code ignored;
    p.sd.close(ignored);
    closed_[i] = true;
    if (PipesClosed() && sink_) sink_->OnPipesClosed();
    return;
  }
  if (log_ && log_->Full()) {
    // The receiver is behind: this pipe waits, and so does the child once
    // the pipe's own buffer is full.
    std::weak_ptr<RunIO> weak = weak_from_this();
    log_->WhenRoom([weak, &loop = loop_, i] {
      asio::post(loop, [weak, i] {
        if (auto self = weak.lock()) self->Resume(i);
      });
    });
    return;
  }
  // The next read waits for the pipe's next readiness, which the paced loop
  // gathers with every other pipe's; a full buffer means more is waiting.
  if (n == kReadChunk) runtime::Runtime::MarkHot();
  Read(i);
}

void RunIO::CloseAfterDrain() {
  closing_ = true;
  for (int i = 0; i < 2; i++) {
    if (closed_[i]) continue;
    if (pipes_[i]->in_flight) {
      // Its handler reports what the read brought, then drains and closes.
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
  char buf[16384];
  size_t total = 0;
  while (total < kMaxDrain) {
    ssize_t n = ::read(p.sd.native_handle(), buf, sizeof buf);
    if (n > 0) {
      Feed(i, std::string_view(buf, static_cast<size_t>(n)));
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  p.split.Flush([this](std::string_view line) {
    if (!line.empty() && sink_) sink_->OnLine(line);
  });
  boost::system::error_code ignored;
  p.sd.close(ignored);
  closed_[i] = true;
  if (PipesClosed() && sink_) sink_->OnPipesClosed();
}

void RunIO::OnExit(const boost::system::error_code& ec) {
  if (exited_) return;
  wait_err_ = ec ? "wait: " + ec.message() : ReapChild(exit_->sd.native_handle());
  boost::system::error_code ignored;
  exit_->sd.close(ignored);
  exited_ = true;
  if (sink_) sink_->OnChildExited();
}

}  // namespace ffrule::ffprocess
