// A stand-in for the WebSocket clients: joined to a push queue, it keeps
// every message it is handed, in order, for the test to take. Safe from any
// thread.
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "socket_mgmt/socket_mgmt.h"

namespace testutil {

class PushRecorder : public socket_mgmt::Subscriber {
 public:
  // A recorder joined to `queue`'s subscribers.
  static std::shared_ptr<PushRecorder> Join(socket_mgmt::PushQueue& queue) {
    auto r = std::make_shared<PushRecorder>();
    queue.Subscribers()->Join(r);
    return r;
  }

  void Deliver(const socket_mgmt::Message& m) override {
    std::lock_guard lock(mu_);
    got_.push_back(m);
  }
  size_t Waiting() const override {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // The oldest message not yet taken, or null.
  socket_mgmt::Message TryPop() {
    std::lock_guard lock(mu_);
    if (got_.empty()) return nullptr;
    socket_mgmt::Message m = std::move(got_.front());
    got_.pop_front();
    return m;
  }

 private:
  mutable std::mutex mu_;
  std::deque<socket_mgmt::Message> got_;
};

}  // namespace testutil
