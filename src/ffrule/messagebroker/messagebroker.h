// A publish/subscribe hub for one stream's messages. Handlers are called on
// the publisher's thread, so a handler may subscribe or unsubscribe. A
// stream publishes on its loop only, so its handlers run there one at a
// time. Safe from any thread: the list of handlers is an immutable record
// that a change replaces whole (base::AtomicShared), so a publication holds
// no lock while its handlers run.
// A handler that keeps the message (a taker) is called after the others and
// may take it: the last taker of a publication of a temporary gets the
// message itself, so a line on its way to the log is never copied.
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
  using Taker = std::function<void(T&&)>;

  // A broker without subscribers.
  static std::shared_ptr<Broker> New() { return std::shared_ptr<Broker>(new Broker()); }

  // Registers the handler; the returned operation removes it on its first
  // call and does nothing afterwards. An empty handler is not registered.
  std::function<void()> Subscribe(Handler handler) {
    if (!handler) return [] {};
    const int64_t id = nextID_.fetch_add(1, std::memory_order_relaxed);
    Replace([&](List& list) { list.handlers.emplace_back(id, handler); });
    return Unsubscriber(id);
  }
  // As Subscribe, for a taker: called after every handler, takers in the
  // order of subscription.
  std::function<void()> SubscribeTaker(Taker taker) {
    if (!taker) return [] {};
    const int64_t id = nextID_.fetch_add(1, std::memory_order_relaxed);
    Replace([&](List& list) { list.takers.emplace_back(id, taker); });
    return Unsubscriber(id);
  }

  // Calls every handler and then every taker registered when the call
  // began, in the order of subscription, on this thread; returns when the
  // last one has returned. Takers get a copy each.
  void Publish(const T& msg) {
    std::shared_ptr<const List> list = handlers_.Load();
    for (const auto& [id, h] : list->handlers) h(msg);
    for (const auto& [id, t] : list->takers) t(T(msg));
  }
  // As above; the last taker gets `msg` itself.
  void Publish(T&& msg) {
    std::shared_ptr<const List> list = handlers_.Load();
    for (const auto& [id, h] : list->handlers) h(msg);
    const size_t n = list->takers.size();
    for (size_t i = 0; i < n; i++) {
      if (i + 1 < n) {
        list->takers[i].second(T(msg));
      } else {
        list->takers[i].second(std::move(msg));
      }
    }
  }

 private:
  // A publication walks the list it found; a change makes a new list.
  struct List {
    std::vector<std::pair<int64_t, Handler>> handlers;
    std::vector<std::pair<int64_t, Taker>> takers;
  };

  Broker() = default;

  // The operation that removes the subscription `id` on its first call.
  std::function<void()> Unsubscriber(int64_t id) {
    std::weak_ptr<Broker> weak = this->shared_from_this();
    auto once = std::make_shared<std::once_flag>();
    return [weak, id, once] {
      std::call_once(*once, [&] {
        if (auto self = weak.lock()) self->Unsubscribe(id);
      });
    };
  }

  void Unsubscribe(int64_t id) {
    Replace([id](List& list) {
      auto is = [id](const auto& e) { return e.first == id; };
      std::erase_if(list.handlers, is);
      std::erase_if(list.takers, is);
    });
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
