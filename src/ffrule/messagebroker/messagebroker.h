// A publish/subscribe hub for one stream's messages. Handlers are called on
// the publisher's thread, outside the broker's lock, so a handler may
// subscribe or unsubscribe; handlers of one broker may run on several threads
// at once. Safe from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace ffrule::messagebroker {

template <typename T>
class Broker : public std::enable_shared_from_this<Broker<T>> {
 public:
  using Handler = std::function<void(const T&)>;

  // A broker without subscribers.
  static std::shared_ptr<Broker> New() { return std::shared_ptr<Broker>(new Broker()); }

  // Registers the handler; the returned operation removes it on its first
  // call and does nothing afterwards. An empty handler is not registered.
  std::function<void()> Subscribe(Handler handler) {
    if (!handler) return [] {};
    int64_t id;
    {
      std::unique_lock lock(mu_);
      id = nextID_++;
      handlers_.emplace(id, std::move(handler));
    }
    std::weak_ptr<Broker> weak = this->shared_from_this();
    auto once = std::make_shared<std::once_flag>();
    return [weak, id, once] {
      std::call_once(*once, [&] {
        if (auto self = weak.lock()) {
          std::unique_lock lock(self->mu_);
          self->handlers_.erase(id);
        }
      });
    };
  }

  // Calls every handler registered when the call began, in turn, on this
  // thread; returns when the last one has returned.
  void Publish(const T& msg) {
    std::vector<Handler> list;
    {
      std::shared_lock lock(mu_);
      list.reserve(handlers_.size());
      for (const auto& [id, h] : handlers_) list.push_back(h);
    }
    for (const auto& h : list) h(msg);
  }

 private:
  Broker() = default;

  std::shared_mutex mu_;
  // Guarded by mu_.
  std::map<int64_t, Handler> handlers_;
  int64_t nextID_ = 0;
};

}  // namespace ffrule::messagebroker
