#include "ffrule/runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>

namespace ffrule::runtime {

namespace asio = boost::asio;

namespace {
thread_local bool on_loop_thread = false;
}  // namespace

struct Runtime::LoopBox {
  // A hint of 1: the loop's own thread is its only runner, so the scheduler
  // never hands a completion to another thread.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

int Runtime::DefaultLoops() {
  // Two loops keep HTTP answering while one loop is busy with a burst of
  // output; more than four only add wake-ups between them.
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 2, 4);
}

Runtime::Runtime(int loops) {
  if (loops <= 0) loops = DefaultLoops();
  blocking_ = std::make_unique<asio::thread_pool>(kBlockingThreads);
  for (int i = 0; i < loops; i++) {
    auto box = std::make_unique<LoopBox>();
    box->thread = std::thread([io = &box->io] {
      on_loop_thread = true;
      io->run();
    });
    loops_.push_back(std::move(box));
  }
}

Runtime::~Runtime() { Stop(); }

void Runtime::Stop() {
  if (stopped_.exchange(true)) return;
  for (auto& l : loops_) {
    l->work.reset();
    l->io.stop();
  }
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
  }
  blocking_->stop();
  blocking_->join();
}

size_t Runtime::LoopCount() const { return loops_.size(); }

asio::io_context& Runtime::Loop(size_t i) { return loops_[i % loops_.size()]->io; }

asio::io_context& Runtime::LoopForStream(int64_t id) {
  auto n = static_cast<int64_t>(loops_.size());
  return loops_[static_cast<size_t>(((id % n) + n) % n)]->io;
}

asio::io_context& Runtime::NextLoop() { return Loop(next_.fetch_add(1, std::memory_order_relaxed)); }

asio::thread_pool& Runtime::Blocking() { return *blocking_; }

bool Runtime::OnLoopThread() { return on_loop_thread; }

}  // namespace ffrule::runtime
