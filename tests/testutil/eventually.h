// Waiting for a condition that another thread or process brings about: the
// tests poll for it with a generous bound instead of sleeping and hoping.
#pragma once
#include <chrono>
#include <thread>

namespace testutil {

// Asks `cond` every `interval` until it holds or `bound` has passed, and once
// more at the end; whether it held. A condition that holds ends the wait at
// once, so the bound can leave room for a loaded machine and a sanitizer
// build.
template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds bound = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(interval);
  }
  return cond();
}

}  // namespace testutil
