// A text (a list answer) encoded once and shared, immutable, by every reader
// until what it shows changes or it has grown too old. Its owner counts its
// changes in an atomic it raises after (or, under the lock its encoder
// reads under, along with) every change: a text encoded for an older count
// is encoded again by the next reader, so a change is seen by every read
// that begins after it.
// Thread-safety: safe from any thread. One encode runs at a time; readers
// that find the text current take a brief lock and never wait for an encode.
// A text's age is counted on the clock it was made with.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"

namespace base {

class SharedText {
 public:
  using Text = std::shared_ptr<const std::string>;
  using Duration = Clock::TimePoint::duration;
  static constexpr Duration kNoAge = Duration::max();

  explicit SharedText(std::shared_ptr<const Clock> clock = Clock::System())
      : clock_(std::move(clock)) {}

  // The text `encode` writes, encoded again when `changes` moved since it
  // was encoded or it is older than `max_age`.
  Text Get(const std::atomic<uint64_t>& changes, Duration max_age,
           const std::function<void(std::string&)>& encode) FFV_EXCLUDES(encode_mu_, mu_) {
    if (auto t = Current(changes.load(std::memory_order_acquire), max_age)) return t;
    MutexLock encoding(encode_mu_);
    // Another reader may have encoded it meanwhile.
    uint64_t count = changes.load(std::memory_order_acquire);
    if (auto t = Current(count, max_age)) return t;
    auto at = clock_->Now();
    auto out = std::make_shared<std::string>();
    out->reserve(size_hint_);
    encode(*out);
    Text text = std::move(out);
    MutexLock lock(mu_);
    text_ = text;
    count_ = count;
    at_ = at;
    size_hint_ = text->size() + text->size() / 8 + 16;
    return text;
  }

 private:
  Text Current(uint64_t count, Duration max_age) FFV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!text_ || count_ != count) return nullptr;
    if (max_age != kNoAge && clock_->Now() - at_ >= max_age) return nullptr;
    return text_;
  }

  const std::shared_ptr<const Clock> clock_;
  Mutex encode_mu_ FFV_ACQUIRED_BEFORE(mu_);  // one encode at a time
  Mutex mu_;
  Text text_ FFV_GUARDED_BY(mu_);
  uint64_t count_ FFV_GUARDED_BY(mu_) = 0;     // the owner's count the text was encoded for
  Clock::TimePoint at_ FFV_GUARDED_BY(mu_){};  // when its encode began
  // The last text's size and some; only the encoder reads and writes it.
  size_t size_hint_ FFV_GUARDED_BY(encode_mu_) = 256;
};

}  // namespace base
