#include "socket_mgmt/socket_mgmt.h"

#include "base/log.h"

namespace socket_mgmt {
namespace {

void Part(base::JsonWriter& w, base::JsonKey key, const std::optional<std::string>& part) {
  w.Key(key);
  if (part) {
    w.Raw(*part);
  } else {
    w.Null();
  }
}

}  // namespace

void SocketData::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  Part(w, "dp", DP);
  Part(w, "socket_state", SocketState);
  Part(w, "log", Log);
  Part(w, "servers_status", ServersStatus);
  w.EndObject();
}

base::Error SocketData::SendToSocket(PushQueue& queue) const {
  std::string out;
  out.reserve(64 + (DP ? DP->size() : 0) + (SocketState ? SocketState->size() : 0) +
              (Log ? Log->size() : 0) + (ServersStatus ? ServersStatus->size() : 0));
  {
    base::JsonWriter w(out);
    WriteJson(w);
  }
  queue.Push(std::make_shared<const std::string>(std::move(out)));
  return {};
}

void PushQueue::Push(Message m) {
  std::function<void()> wake;
  bool dropped = false;
  {
    base::MutexLock lock(mu_);
    if (q_.size() >= capacity_) {
      q_.pop_front();
      dropped = true;
    }
    q_.push_back(std::move(m));
    if (q_.size() == 1) wake = waker_;
  }
  if (dropped) base::log::Warn("socket queue full, dropping oldest message to make room");
  if (wake) wake();
}

Message PushQueue::TryPop() {
  base::MutexLock lock(mu_);
  if (q_.empty()) return nullptr;
  Message m = std::move(q_.front());
  q_.pop_front();
  return m;
}

size_t PushQueue::Size() const {
  base::MutexLock lock(mu_);
  return q_.size();
}

void PushQueue::SetWaker(std::function<void()> w) {
  base::MutexLock lock(mu_);
  waker_ = std::move(w);
}

}  // namespace socket_mgmt
