#include "ffrule/runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ffrule::runtime {

namespace asio = boost::asio;

namespace {
struct State {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool blocking{2};
  std::vector<std::thread> threads;
};
std::mutex mu;
// Set by Start and cleared by Stop; the pointer itself is only read while
// started, so readers need no lock.
std::unique_ptr<State> state;
}  // namespace

void Runtime::Start(int threads) {
  std::lock_guard lock(mu);
  if (state) return;
  if (threads <= 0) threads = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  state = std::make_unique<State>();
  for (int i = 0; i < threads; i++) state->threads.emplace_back([s = state.get()] { s->io.run(); });
}

void Runtime::Stop() {
  std::lock_guard lock(mu);
  if (!state) return;
  state->work.reset();
  state->io.stop();
  for (auto& t : state->threads) t.join();
  state->blocking.stop();
  state->blocking.join();
  state.reset();
}

bool Runtime::Started() {
  std::lock_guard lock(mu);
  return state != nullptr;
}

asio::io_context& Runtime::Io() {
  if (!state) throw std::logic_error("runtime not started");
  return state->io;
}

asio::thread_pool& Runtime::Blocking() {
  if (!state) throw std::logic_error("runtime not started");
  return state->blocking;
}

}  // namespace ffrule::runtime
