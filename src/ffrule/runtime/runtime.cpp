#include "ffrule/runtime/runtime.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "base/mutex.h"

namespace ffrule::runtime {

namespace asio = boost::asio;

// An io_context whose services can be shut down ahead of its destruction.
class LoopContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  // Destroys the handlers still queued and the operations still pending.
  void ShutdownServices() { shutdown(); }
};

// The sleep of a paced loop, which another thread can end. Installed in the
// loop's context, so that whoever holds the context can find it.
class Pacer : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Pacer(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Sleeps until `until`, until Wake is called (a wake-up that came while
  // the loop was busy ends the next sleep at once) or while work posted
  // with PostNow waits: such work that the loop already ran in the round
  // just over is no reason to come back before the pace.
  void SleepUntil(std::chrono::steady_clock::time_point until) FFV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    while (!woken_ && due_.load(std::memory_order_acquire) == 0 && cv_.WaitUntil(mu_, until)) {
    }
    woken_ = false;
  }
  // Work is posted that must not wait out the pace: the sleep ends, or
  // does not begin, until Ran is called for it.
  void Posted() FFV_EXCLUDES(mu_) {
    due_.fetch_add(1, std::memory_order_acq_rel);
    { base::MutexLock lock(mu_); }  // a sleeper that looked before the count rose waits now
    cv_.Signal();
  }
  // On the loop: posted work is about to run.
  void Ran() { due_.fetch_sub(1, std::memory_order_acq_rel); }
  void Wake() FFV_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (woken_) return;
      woken_ = true;
    }
    cv_.Signal();
  }

 private:
  void shutdown() override {}
  base::Mutex mu_;
  base::CondVar cv_;
  bool woken_ FFV_GUARDED_BY(mu_) = false;
  std::atomic<int> due_{0};  // work posted with PostNow that has not run yet
};

asio::execution_context::id Pacer::id;

struct Runtime::LoopBox {
  // A hint of 1: the loop's own thread is its only runner, so the scheduler
  // never hands a completion to another thread.
  LoopContext io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // A loop's reactor (its epoll, eventfd and timerfd descriptors) comes with
  // its first socket or timer. It is made here, at start, by this timer:
  // made later, say for the first connection a serving loop takes while
  // descriptors have run out, it would throw out of that handler and end
  // the service instead of costing one connection.
  asio::steady_timer reactor{io};
  std::thread thread;
  bool hot = false;   // used by the loop's own thread only
  int hot_holds = 0;  // the same
  // The same: AtRoundEnd's work for the round under way.
  std::vector<std::function<void()>> round_end;
  // Runs what the round asked to run at its end (and what that asks).
  void EndRound() {
    while (!round_end.empty()) {
      auto due = std::move(round_end);
      round_end.clear();
      for (auto& f : due) f();
    }
  }
};

namespace {

thread_local bool on_loop_thread = false;
thread_local bool* paced_hot = nullptr;    // the calling stream loop's flag
thread_local int* paced_holds = nullptr;   // and its count of holds
thread_local Pacer* paced_self = nullptr;  // the calling stream loop's pacer
// The calling stream loop's AtRoundEnd work.
thread_local std::vector<std::function<void()>>* paced_round_end = nullptr;

// The cores this process may run on: a service confined to a few cores of a
// larger machine (a CPU affinity, a container's cpuset) sizes its loops for
// those, not for the machine.
int Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace

int Runtime::DefaultLoops() { return std::clamp(Cores() / 4, 1, 4); }

int Runtime::DefaultServeLoops() { return std::clamp(Cores() / 2, 1, 4); }

void Runtime::StartLoop(bool paced, std::chrono::milliseconds pace) {
  auto box = std::make_unique<LoopBox>();
  LoopBox* b = box.get();
  // Before the thread starts, so that a Wake from anywhere finds it.
  Pacer* pacer = paced ? &asio::make_service<Pacer>(box->io) : nullptr;
  box->thread = std::thread([b, paced, pacer, pace, clock = clock_.get()] {
    on_loop_thread = true;
    if (!paced) {
      b->io.run();
      return;
    }
    paced_hot = &b->hot;
    paced_holds = &b->hot_holds;
    paced_self = pacer;
    paced_round_end = &b->round_end;
    // Everything ready is handled, then the loop sleeps out the pace: the
    // readiness of many pipes (and timers) gathers meanwhile and costs one
    // wake-up. Work posted from other threads waits at most one pace, work
    // posted with PostNow not at all.
    // `next` is the time of the next paced round: a round that a wake-up
    // brought early leaves it where it is, so the pace holds however often
    // the loop is woken.
    auto next = clock->Now();
    auto hot_until = next;  // the short pace holds until then
    // The round under way began with a wake-up from the reactor: it goes
    // on to the pace even when nothing else is ready, not back to sleep in
    // the reactor.
    bool woken = false;
    while (!b->io.stopped()) {
      size_t ran = b->io.poll();
      b->EndRound();
      auto now = clock->Now();
      if (ran == 0 && !woken && !b->hot && b->hot_holds == 0 && now >= hot_until) {
        // Nothing was ready: rather than look again at every pace, the
        // loop sleeps in its reactor until a descriptor, a timer or posted
        // work brings something, so an idle service wakes for nothing. What
        // comes is handled at once, and the paced rounds go on from there:
        // the next looks a pace later. Sleeping in the reactor again right
        // after it, a loop whose children write a line now and then woke
        // for every line, well above its pace.
        b->io.run_one();
        woken = true;
        next = clock->Now() + pace;
        continue;  // the round goes on with whatever else is ready now
      }
      woken = false;
      if (next <= now) {
        next += pace;
        if (next < now) next = now;
      }
      // A fast writer keeps the short pace for a whole pace after its last
      // large read: the round after one that emptied its pipe reads little,
      // and falling back to the long pace there let the pipe fill and the
      // child wait for most of a pace, again and again.
      if (b->hot) hot_until = now + pace;
      b->hot = false;
      bool short_pace = now < hot_until || b->hot_holds > 0;
      auto until = short_pace ? std::min(next, now + kHotPace) : next;
      pacer->SleepUntil(until);
    }
    b->EndRound();
  });
  (paced ? loops_ : serve_).push_back(std::move(box));
}

Runtime::Runtime(int loops, int serve_loops, std::chrono::milliseconds pace,
                 std::shared_ptr<base::Clock> clock)
    : clock_(std::move(clock)) {
  if (loops <= 0) loops = DefaultLoops();
  if (serve_loops <= 0) serve_loops = DefaultServeLoops();
  blocking_ = std::make_unique<asio::thread_pool>(kBlockingThreads);
  files_ = std::make_unique<asio::thread_pool>(kFileThreads);
  storage_ = std::make_unique<asio::thread_pool>(kStorageThreads);
  long_storage_ = std::make_unique<asio::thread_pool>(kLongStorageThreads);
  for (int i = 0; i < loops; i++) StartLoop(true, pace);
  for (int i = 0; i < serve_loops; i++) StartLoop(false, pace);
}

Runtime::~Runtime() {
  Stop();
  // The pools' work left over goes first, while every loop still runs its
  // services (it may hold objects of the loops).
  blocking_.reset();
  files_.reset();
  storage_.reset();
  long_storage_.reset();
  // Work left queued on one loop may hold objects of another (a stream's
  // queued action holds its cron plan, whose scheduler lives on the first
  // loop): every loop drops its queued work while all of them still exist,
  // a few rounds over, since dropping work can cancel work on another loop.
  for (int round = 0; round < 3; round++) {
    for (auto* list : {&loops_, &serve_}) {
      for (auto& l : *list) l->io.ShutdownServices();
    }
  }
}

void Runtime::Stop() {
  if (stopped_.exchange(true)) return;
  for (auto* list : {&loops_, &serve_}) {
    for (auto& l : *list) {
      l->work.reset();
      l->io.stop();
      Wake(l->io);
    }
  }
  for (auto* list : {&loops_, &serve_}) {
    for (auto& l : *list) {
      if (l->thread.joinable()) l->thread.join();
    }
  }
  if (blocking_) {
    blocking_->stop();
    blocking_->join();
  }
  // A file or database step once queued is done: an upload's rename, the
  // retention's delete.
  for (auto* pool : {&files_, &storage_, &long_storage_}) {
    if (*pool) (*pool)->join();
  }
}

size_t Runtime::LoopCount() const { return loops_.size(); }

asio::io_context& Runtime::Loop(size_t i) { return loops_[i % loops_.size()]->io; }

asio::io_context& Runtime::LoopForStream(int64_t id) {
  auto n = static_cast<int64_t>(loops_.size());
  return loops_[static_cast<size_t>(((id % n) + n) % n)]->io;
}

size_t Runtime::ServeLoopCount() const { return serve_.size(); }

asio::io_context& Runtime::ServeLoop(size_t i) { return serve_[i % serve_.size()]->io; }

asio::io_context& Runtime::NextServeLoop() {
  return ServeLoop(next_.fetch_add(1, std::memory_order_relaxed));
}

asio::thread_pool& Runtime::Blocking() { return *blocking_; }

asio::thread_pool& Runtime::Files() { return *files_; }

asio::thread_pool& Runtime::Storage() { return *storage_; }

asio::thread_pool& Runtime::LongStorage() { return *long_storage_; }

void Runtime::PostBlocking(std::function<void()> work) { asio::post(*blocking_, std::move(work)); }

bool Runtime::OnLoopThread() { return on_loop_thread; }

void Runtime::Wake(asio::io_context& loop) {
  // Any other context (a serving loop, a test's) waits in its reactor,
  // which the post alone wakes.
  if (!asio::has_service<Pacer>(loop)) return;
  auto& pacer = asio::use_service<Pacer>(loop);
  if (&pacer != paced_self) pacer.Wake();
}

void Runtime::PostNow(asio::io_context& loop, std::function<void()> work) {
  // Any other context (a serving loop, a test's) waits in its reactor,
  // which the post alone wakes; so does the loop's own thread, which runs
  // what it posts in the same round.
  Pacer* pacer = asio::has_service<Pacer>(loop) ? &asio::use_service<Pacer>(loop) : nullptr;
  if (!pacer || pacer == paced_self) return asio::post(loop, std::move(work));
  pacer->Posted();
  asio::post(loop, [pacer, work = std::move(work)] {
    pacer->Ran();
    work();
  });
}

bool Runtime::PostAndWait(asio::io_context& loop, std::function<void()> work) {
  if (loop.stopped()) return false;
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  PostNow(loop, [ran, work = std::move(work)] {
    work();
    ran->set_value();
  });
  // A loop stopped at the end of the service never runs the work: the wait
  // looks at it now and then instead of lasting for ever.
  constexpr std::chrono::milliseconds kStoppedLook{100};
  while (done.wait_for(kStoppedLook) != std::future_status::ready) {
    if (loop.stopped()) return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  return true;
}

bool Runtime::OnLoop(asio::io_context& loop) { return base::OnLoop(loop); }

void Runtime::CheckOnLoop(asio::io_context& loop, const char* where) {
  base::CheckOnLoop(loop, where);
}

void Runtime::MarkHot() {
  if (paced_hot) *paced_hot = true;
}

void Runtime::HoldHot() {
  if (paced_holds) ++*paced_holds;
}

void Runtime::ReleaseHot() {
  if (paced_holds && *paced_holds > 0) --*paced_holds;
}

bool Runtime::AtRoundEnd(std::function<void()> done) {
  if (!paced_round_end) return false;
  paced_round_end->push_back(std::move(done));
  return true;
}

}  // namespace ffrule::runtime
