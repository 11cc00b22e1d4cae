// Serving loops shaped like the service's: io_contexts with a concurrency
// hint of 1, each run by a thread of its own from construction until Stop.
// A server given Next hands its connections to them in turn, so sessions on
// different loops are served at once while every session stays on the one
// thread of its loop.
#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "base/loop_picker.h"
#include "transport/server.h"

namespace transport::testing {

class ServingLoops {
 public:
  explicit ServingLoops(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<boost::asio::io_context>(1));
      guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
    }
    for (auto& l : loops_) threads_.emplace_back([l = l.get()] { l->run(); });
  }
  ~ServingLoops() { Stop(); }
  ServingLoops(const ServingLoops&) = delete;
  ServingLoops& operator=(const ServingLoops&) = delete;

  boost::asio::io_context& Loop(size_t i) { return *loops_[i]; }
  // The index of the loop the calling thread runs, or -1 (any other thread).
  int IndexOfThisThread() const {
    for (size_t i = 0; i < loops_.size(); ++i) {
      if (loops_[i]->get_executor().running_in_this_thread()) return static_cast<int>(i);
    }
    return -1;
  }
  // The picker of a server: the next loop in turn. Called on the acceptor's
  // loop only.
  base::LoopPicker Next() {
    return [this]() -> boost::asio::io_context& { return *loops_[next_++ % loops_.size()]; };
  }
  // Stops every loop and joins its thread; work not yet run is dropped.
  // Later calls do nothing.
  void Stop() {
    guards_.clear();
    for (auto& l : loops_) l->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;  // used on the acceptor's loop only
};

}  // namespace transport::testing
