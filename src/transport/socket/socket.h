// The WebSocket push channel at "/ws" and "/ws/": the upgrade handler, the
// set of connected clients with a queue of 100 messages each, and the sender
// that copies every message of the push queue to every client. A slow client
// loses messages of its own only; one that takes nothing for a while is
// closed (HubTimings). Start-up makes one Hub over the service's
// push queue and mounts it with WsRouter.
// Thread-safety: every member is safe from any thread. Each client is served
// on the loop its HTTP connection was served on and the sender on the loop it
// is started on, each run by one thread; what reaches them from elsewhere is
// posted to their loop. The client set has one read-write lock: joining and
// leaving take it for writing, the sender for reading while it offers a
// message to each client without waiting.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "config/credentials.h"
#include "transport/http.h"
#include "transport/router.h"

namespace boost::asio {
class io_context;
}

namespace socket_mgmt {
class PushQueue;
}

namespace transport::socket {

// Capacity of each client's own queue.
inline constexpr size_t kClientQueueCapacity = 100;

// The hub's timings (the product's values; tests shorten them).
struct HubTimings {
  // A client whose connection takes no byte of a message for this long is
  // closed: it reads nothing, and would otherwise keep its queue and a WARN
  // line for every message dropped for it as long as it stays connected.
  // A client that reads slowly makes progress and is kept.
  std::chrono::milliseconds write_stall{std::chrono::seconds(30)};
};

class Hub {
 public:
  // The queue must outlive the hub.
  explicit Hub(socket_mgmt::PushQueue& queue, HubTimings timings = {});
  // StopSendLoop; clients still connected end with their connections.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // SendLoop: starts the sender on `io`, a loop run by one thread; it runs
  // until StopSendLoop or until `io` stops. One sender at a time.
  void StartSendLoop(boost::asio::io_context& io);
  void StopSendLoop();

  // Answers a WebSocket handshake by taking the connection over; anything
  // else gets 400 with the reason as plain text.
  void wsH(const Request& req, Response& res);

  // The number of registered clients.
  size_t ClientCount() const;

  // The client set (shared with every client, which leaves it through it)
  // and the sender task's state; known only where they are used.
  struct State;
  struct Sender;

 private:
  // Constant after construction
  socket_mgmt::PushQueue& queue_;
  const HubTimings timings_;
  const std::shared_ptr<State> state_;
  // The running sender, guarded by sender_mu_
  std::mutex sender_mu_;
  std::shared_ptr<Sender> sender_;
};

// Fills the "/ws" sub-router: the WebSocket credential check against
// `creds`, then the hub's wsH for every method on "/". Both must outlive the
// router.
void WsRouter(Router& r, Hub& hub, const config::Credentials& creds);

}  // namespace transport::socket
