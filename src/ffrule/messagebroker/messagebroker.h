// A publish/subscribe hub for one stream's messages. Handlers are called on
// the publisher's thread, outside the broker's lock, so a handler may
// subscribe or unsubscribe; handlers of one broker may run on several threads
// at once. Safe from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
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
      std::lock_guard lock(mu_);
      id = nextID_++;
      auto next = std::make_shared<List>(*handlers_);
      next->emplace_back(id, std::move(handler));
      handlers_ = std::move(next);
    }
    std::weak_ptr<Broker> weak = this->shared_from_this();
    auto once = std::make_shared<std::once_flag>();
    return [weak, id, once] {
      std::call_once(*once, [&] {
        if (auto self = weak.lock()) self->Unsubscribe(id);
      });
    };
  }

  // Calls every handler registered when the call began, in the order of
  // subscription, on this thread; returns when the last one has returned.
  void Publish(const T& msg) {
    std::shared_ptr<const List> list;
    {
      std::lock_guard lock(mu_);
      list = handlers_;
    }
    for (const auto& [id, h] : *list) h(msg);
  }

 private:
  // A publication walks the list it found; a change makes a new list.
  using List = std::vector<std::pair<int64_t, Handler>>;

  Broker() = default;

  void Unsubscribe(int64_t id) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<List>(*handlers_);
    std::erase_if(*next, [id](const auto& e) { return e.first == id; });
    handlers_ = std::move(next);
  }

  std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<const List> handlers_ = std::make_shared<const List>();
  int64_t nextID_ = 0;
};

}  // namespace ffrule::messagebroker
