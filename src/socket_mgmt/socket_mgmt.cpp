/*
 * Encodes a push message as JSON and fans it out to the joined subscribers on the pushing thread.
 * SendToSocket builds the text and gives it to PushQueue::Push, which takes one snapshot of the
 * subscriber list and calls Deliver on each entry. Join and Leave swap in a new list, so a loop
 * over an older snapshot goes on undisturbed. Backlog is pure counting: its two atomics track
 * messages that are stored elsewhere.
 */
#include "socket_mgmt/socket_mgmt.h"

#include <algorithm>

#include "base/log.h"

namespace socket_mgmt {
namespace {

void Part(base::JsonWriter& w, base::JsonKey key, const std::optional<std::string>& part) {
  w.Key(key);
  // The part is already JSON text, so it goes in raw; writing it as a string would quote and
  // escape it a second time.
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
  // Without white space the braces, keys, colons and commas take 48 bytes and four nulls 16 more,
  // so 64 covers the frame even with every part absent.
  out.reserve(64 + (DP ? DP->size() : 0) + (SocketState ? SocketState->size() : 0) +
              (Log ? Log->size() : 0) + (ServersStatus ? ServersStatus->size() : 0));
  {
    base::JsonWriter w(out);
    WriteJson(w);
  }
  queue.Push(std::make_shared<const std::string>(std::move(out)));
  return {};
}

bool SubscriberSet::Join(std::shared_ptr<Subscriber> s) {
  bool joined = false;
  list_.Update([&](const std::shared_ptr<const List>& was) -> std::shared_ptr<const List> {
    joined = was != nullptr;
    if (!was) return was;
    auto next = std::make_shared<List>(*was);
    next->push_back(s);
    return next;
  });
  return joined;
}

bool SubscriberSet::Leave(const Subscriber* s) {
  bool found = false;
  list_.Update([&](const std::shared_ptr<const List>& was) -> std::shared_ptr<const List> {
    // Reset on entry, so the result belongs to this run of the function should Update call it
    // again with a newer list.
    found = false;
    if (!was) return was;
    auto next = std::make_shared<List>();
    next->reserve(was->size());
    for (const auto& x : *was) {
      if (x.get() == s) {
        found = true;
      } else {
        next->push_back(x);
      }
    }
    return found ? next : was;
  });
  return found;
}

void SubscriberSet::Close() { list_.Store(nullptr); }

size_t SubscriberSet::Size() const {
  auto list = Snapshot();
  return list ? list->size() : 0;
}

void Backlog::Add() {
  // fetch_add returns the count before the addition. With capacity 3 and 3 waiting it returns 3,
  // so the addition is undone and one drop is marked instead.
  if (waiting_.fetch_add(1, std::memory_order_relaxed) < capacity_) return;
  // Full: the new message takes the place of the oldest, which is dropped
  // when the loop comes to it.
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  drop_.fetch_add(1, std::memory_order_relaxed);
  base::log::Warn(warning_);
}

bool Backlog::DropOldest() {
  size_t drop = drop_.load(std::memory_order_relaxed);
  while (drop > 0) {
    // A failed exchange reloads drop, so the loop stops at zero and the counter cannot wrap below
    // it.
    if (drop_.compare_exchange_weak(drop, drop - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void PushQueue::Push(Message m) const {
  auto list = set_->Snapshot();
  if (!list) return;
  // The snapshot shares ownership of the subscribers, so one that leaves during the loop still
  // exists when its turn comes.
  for (const auto& s : *list) s->Deliver(m);
}

size_t PushQueue::Size() const {
  auto list = set_->Snapshot();
  size_t most = 0;
  if (list) {
    for (const auto& s : *list) most = std::max(most, s->Waiting());
  }
  return most;
}

}  // namespace socket_mgmt
