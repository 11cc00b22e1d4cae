#include "ffrule/ffprocess/run_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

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

// The pipes of one loop's runs, watched the way a loop of their own would
// watch them: one level-triggered epoll set per loop, each pipe registered
// once, and the loop's reactor watching the set's own descriptor. A round
// that finds the set readable looks at it once, reads every pipe it reports
// until a read comes back short, and re-arms the set when the round is
// over; a wait of the reactor's own per pipe cost a re-arm (a system call)
// for every read, since the reactor registers descriptors edge-triggered
// and re-arms each wait. A pipe that got more after its read is reported
// at the next round.
// While the log channel is full the set is held as a whole: it is neither
// armed nor looked at, its pipes stay registered (holding one costs no
// system call), and one wait for room serves them all. That holds back
// every run of the loop, as it should: they all hand their lines to the
// program's one log channel, which the first to find it full waits for.
// When it resumes, the pipes that were held with read bytes unsent send
// them first, in the order they were held; then the pipes of the look that
// the hold cut short are read.
// Loop only, like the runs it serves; a service of the loop's context, so
// the loop's runs share it and it ends with the context.
class RunIO::PipeSet : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PipeSet(asio::io_context& loop)
      : asio::execution_context::service(loop),
        loop_(loop),
        sd_(loop),
        token_(std::make_shared<PipeSet*>(this)) {}

  bool Held() const { return held_; }
  // `run`'s pipe `pipe` waits for room in `log` with bytes still unsent;
  // the set is held until there is room.
  void Hold(const std::shared_ptr<RunIO>& run, int pipe, fflog::LogRecordChannel& log) {
    waiting_.push_back({run, pipe});
    if (held_) return;
    held_ = true;
    std::weak_ptr<PipeSet*> token = token_;
    log.WhenRoom([token, &loop = loop_] {
      runtime::Runtime::PostNow(loop, [token] {
        if (auto set = token.lock()) (*set)->Resume();
      });
    });
  }

  // Watches `fd` for `run`'s pipe `pipe`, as `slot`; the errno of a refusal.
  int Add(int fd, const std::shared_ptr<RunIO>& run, int pipe, uint32_t& slot) {
    if (!Open()) return open_err_;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& s = slots_[slot];
    s.run = run;
    s.pipe = pipe;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = (uint64_t{slot} << 32) | s.gen;
    if (::epoll_ctl(epfd(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      int err = errno;
      Free(slot);
      return err;
    }
    watched_++;
    Arm();
    return 0;
  }
  // Stops watching `fd`, added as `slot`; the descriptor stays open.
  void Remove(int fd, uint32_t slot) {
    epoll_event ev{};
    (void)::epoll_ctl(epfd(), EPOLL_CTL_DEL, fd, &ev);
    Free(slot);
    // With nothing to watch the set waits for nothing: an idle context has
    // no work left pending on it.
    if (--watched_ == 0 && armed_) {
      boost::system::error_code ignored;
      sd_.cancel(ignored);
    }
  }

 private:
  struct Slot {
    std::weak_ptr<RunIO> run;
    int pipe = 0;
    uint32_t gen = 0;  // moves on at every Free: an event of an earlier user is not delivered
  };

  void shutdown() override {
    boost::system::error_code ignored;
    sd_.close(ignored);
    slots_.clear();
    waiting_.clear();
    token_.reset();  // a wait for room still pending finds the set gone
  }

  // The log channel has room: the held pipes send what they hold, in
  // order, and unless one of them filled it again the set reads on where
  // its look stopped.
  void Resume() {
    held_ = false;
    std::vector<std::pair<std::weak_ptr<RunIO>, int>> held;
    held.swap(waiting_);
    for (size_t k = 0; k < held.size(); k++) {
      if (auto run = held[k].first.lock()) run->Resume(held[k].second);
      if (held_) {
        // Held again: the rest keep their turn after the one that filled it.
        waiting_.insert(waiting_.end(), std::make_move_iterator(held.begin() + k + 1),
                        std::make_move_iterator(held.end()));
        return;
      }
    }
    ReadReady();
  }

  int epfd() { return sd_.native_handle(); }

  bool Open() {
    if (sd_.is_open()) return true;
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
      open_err_ = errno;
      return false;
    }
    boost::system::error_code ec;
    sd_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      open_err_ = ec.value();
      return false;
    }
    return true;
  }

  void Free(uint32_t slot) {
    Slot& s = slots_[slot];
    s.run.reset();
    s.gen++;
    free_.push_back(slot);
  }

  // Waits (in the loop's reactor) until a watched pipe is readable.
  void Arm() {
    if (armed_ || held_ || watched_ == 0) return;
    armed_ = true;
    sd_.async_wait(asio::posix::stream_descriptor::wait_read,
                   [this](const boost::system::error_code& ec) {
                     armed_ = false;
                     if (!ec) {
                       Round();
                     } else if (ec == asio::error::operation_aborted) {
                       Arm();  // a pipe added since the cancel is watched
                     }
                   });
  }

  // Looks once at what the set reports readable now, every watched pipe
  // at most once, and reads it.
  void Round() {
    // A wait armed before the set was held may still come.
    if (held_) return;
    events_.resize(std::max<size_t>(watched_, 1));
    int n;
    do {
      n = ::epoll_wait(epfd(), events_.data(), static_cast<int>(events_.size()), 0);
    } while (n < 0 && errno == EINTR);
    ready_ = n > 0 ? static_cast<size_t>(n) : 0;
    next_ = 0;
    ReadReady();
  }

  // Reads the pipes of the last look in turn, until the channel fills.
  void ReadReady() {
    while (next_ < ready_) {
      uint64_t data = events_[next_++].data.u64;
      auto slot = static_cast<uint32_t>(data >> 32);
      auto gen = static_cast<uint32_t>(data);
      // A pipe an earlier report of this look ended, or whose slot another
      // pipe took since, is not reported.
      if (slot >= slots_.size() || slots_[slot].gen != gen) continue;
      std::shared_ptr<RunIO> run = slots_[slot].run.lock();
      if (run) run->OnReady(slots_[slot].pipe);
      // The channel filled up: the pipes not read yet wait for the resume.
      if (held_) return;
    }
    ready_ = next_ = 0;
    ArmAfterRound();
  }

  // On a paced loop the set is armed again once the loop's round is over,
  // so a round looks at it once: a pipe that got more since it was read
  // waits for the next round (the re-arm reports a set that is readable
  // already), instead of a second read for a line or two.
  void ArmAfterRound() {
    if (arm_due_) return;
    arm_due_ = runtime::Runtime::AtRoundEnd([this] {
      arm_due_ = false;
      Arm();
    });
    if (!arm_due_) Arm();
  }

  asio::io_context& loop_;
  asio::posix::stream_descriptor sd_;  // the epoll set, watched by the loop's reactor
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  size_t watched_ = 0;
  bool armed_ = false;
  int open_err_ = 0;
  bool held_ = false;     // waiting for room in the log channel
  bool arm_due_ = false;  // armed when the loop's round is over
  // The last look's report, of which [next_, ready_) is not read yet.
  std::vector<epoll_event> events_;
  size_t ready_ = 0, next_ = 0;
  // The pipes held with bytes still unsent, in the order they were held.
  std::vector<std::pair<std::weak_ptr<RunIO>, int>> waiting_;
  // Lives as long as the set: what a wait for room posts finds it or not.
  std::shared_ptr<PipeSet*> token_;
};

asio::execution_context::id RunIO::PipeSet::id;

struct RunIO::Pipe {
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // The last reference to a run may go on any thread: the descriptor is
  // closed, which takes it out of the loop's set too.
  ~Pipe() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  uint32_t slot = 0;     // its place in the loop's set, while watched
  bool watched = false;  // in the loop's set: reported when readable
  LineSplitter split;
  std::unique_ptr<char[]> buf;
  size_t rest_off = 0;  // bytes of buf read but not yet split: [rest_off, rest_off + rest_len)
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
    : loop_(loop),
      set_(asio::use_service<PipeSet>(loop)),
      pid_(pid),
      sink_(std::move(sink)),
      log_(std::move(log)) {
  pipes_[0] = std::make_unique<Pipe>();
  pipes_[1] = std::make_unique<Pipe>();
  exit_ = std::make_unique<Exit>(loop);
}

base::Result<std::shared_ptr<RunIO>> RunIO::Make(asio::io_context& loop, const SpawnedChild& child,
                                                 std::shared_ptr<Sink> sink,
                                                 std::shared_ptr<fflog::LogRecordChannel> log) {
  FFV_LOOP_ONLY(loop);
  std::shared_ptr<RunIO> run(new RunIO(loop, child.pid, std::move(sink), std::move(log)));
  // Watching a descriptor can fail (the system's limit of watched
  // descriptors, no memory): an error, never an exception out of the loop.
  // The exit watch comes last, so that until then the child can be ended
  // through its pidfd here.
  const int fds[] = {child.out_fd, child.err_fd, child.pidfd};
  int err = 0;
  // The pipes are read here, not by the reactor: a read never blocks. Both
  // are checked before anything is opened for them (the loop's set comes
  // with its first run), so a refused one is refused as it was handed over,
  // and only a pipe is watched: a descriptor of another kind is refused.
  for (int k = 0; k < 2 && !err; k++) {
    struct stat st {};
    if (::fstat(fds[k], &st) != 0) {
      err = errno;
    } else if (!S_ISFIFO(st.st_mode)) {
      err = EINVAL;
    } else {
      int flags = ::fcntl(fds[k], F_GETFL);
      if (flags < 0 || ::fcntl(fds[k], F_SETFL, flags | O_NONBLOCK) != 0) err = errno;
    }
  }
  size_t adopted = 0;
  if (!err) {
    // Ours from here on: closed with the pipes.
    for (; adopted < 2; adopted++) run->pipes_[adopted]->fd = fds[adopted];
    for (int k = 0; k < 2 && !err; k++) {
      Pipe& p = *run->pipes_[k];
      err = run->set_.Add(p.fd, run, k, p.slot);
      p.watched = err == 0;
    }
  }
  if (!err) {
    boost::system::error_code ec;
    run->exit_->sd.assign(child.pidfd, ec);
    if (!ec) return {run, {}};
    err = ec.value();
  }
  // Not adopted: ours to close. The child is killed and reaped now, so that
  // nothing of the failed start keeps running.
  SignalChild(child.pidfd, SIGKILL);
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd), &info, WEXITED) !=
             0 &&
         errno == EINTR) {
  }
  for (size_t i = adopted; i < 3; i++) ::close(fds[i]);
  for (auto& p : run->pipes_) run->Unwatch(*p);
  run->sink_.reset();
  return {nullptr,
          base::Errorf("error on start cmd process: watch child output: {}", base::ErrnoText(err))};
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
  // A pipe of a held set waits there: a round after the resume reads it.
  if (closed_[i] || set_.Held()) return;
  if (!p.buf) p.buf = std::make_unique<char[]>(kReadChunk);
  // A full read leaves more behind: the pipe is read on, a pipe's buffer at
  // most, so that one fast writer does not keep the loop from the others;
  // the short pace reads it on. A short read found the pipe empty: no
  // second read to learn that. The set reports the pipe once it is
  // readable again.
  for (size_t k = 0; k < kReadsPerLook; k++) {
    ssize_t n;
    do {
      n = ::read(p.fd, p.buf.get(), kReadChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    p.rest_off = 0;
    p.rest_len = got;
    p.short_read = got < kReadChunk;
    // The end of the pipe (or a read error) comes after what the read brought.
    if (n <= 0) p.eof = true;
    // A large read means a fast writer: the loop comes back after its short
    // pace.
    if (got >= kHotRead) runtime::Runtime::MarkHot();
    if (!Drain(i)) return Hold(i);
    if (p.eof) return CloseAtEnd(i);
    if (p.short_read) return;
  }
}

void RunIO::Unwatch(Pipe& p) {
  if (!p.watched) return;
  set_.Remove(p.fd, p.slot);
  p.watched = false;
}

void RunIO::OnReady(int i) {
  if (closed_[i] || pipes_[i]->held) return;
  if (closing_) return DrainAndClose(i);
  Read(i);
}

void RunIO::Resume(int i) {
  FFV_LOOP_ONLY(loop_);
  Pipe& p = *pipes_[i];
  p.held = false;
  if (closed_[i]) return;
  if (closing_) return DrainAndClose(i);
  if (!Drain(i)) return Hold(i);
  if (p.eof) return CloseAtEnd(i);
  // A pipe that its last read emptied is read again once the set reports
  // it readable, not on the chance; one that filled its read holds more,
  // and is read on at once.
  if (!p.short_read) Read(i);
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
  // and so does the child once the pipe's own buffer is full. The whole set
  // waits with it, since every other pipe would find the channel full too.
  set_.Hold(shared_from_this(), i, *log_);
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
  Unwatch(p);
  ::close(p.fd);
  p.fd = -1;
  closed_[i] = true;
  if (PipesClosed() && sink_) sink_->OnPipesClosed();
}

void RunIO::CloseAfterDrain() {
  FFV_LOOP_ONLY(loop_);
  closing_ = true;
  for (int i = 0; i < 2; i++) {
    if (!closed_[i]) DrainAndClose(i);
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
    ssize_t n = ::read(p.fd, buf, sizeof buf);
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
