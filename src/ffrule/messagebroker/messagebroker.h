// A publish/subscribe hub for one stream's messages. Handlers are called on
// the publisher's thread, so a handler may subscribe or unsubscribe. A
// stream publishes on its loop only, so its handlers run there one at a
// time. Safe from any thread: the list of handlers is an immutable record
// that a change replaces whole (base::AtomicShared), so a publication holds
// no lock while its handlers run.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/atomic_shared.h"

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
    const int64_t id = nextID_.fetch_add(1, std::memory_order_relaxed);
    Replace([&](List& list) { list.emplace_back(id, handler); });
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
    std::shared_ptr<const List> list = handlers_.Load();
    for (const auto& [id, h] : *list) h(msg);
  }

 private:
  // A publication walks the list it found; a change makes a new list.
  using List = std::vector<std::pair<int64_t, Handler>>;

  Broker() = default;

  void Unsubscribe(int64_t id) {
    Replace(
        [id](List& list) { std::erase_if(list, [id](const auto& e) { return e.first == id; }); });
  }
  // Replaces the list by a copy that `change` edited.
  template <typename Change>
  void Replace(Change&& change) {
    handlers_.Update([&](const std::shared_ptr<const List>& was) {
      auto next = std::make_shared<List>(*was);
      change(*next);
      return std::shared_ptr<const List>(std::move(next));
    });
  }

  base::AtomicShared<const List> handlers_{std::make_shared<const List>()};
  std::atomic<int64_t> nextID_{0};
};

}  // namespace ffrule::messagebroker
