// The WebSocket push channel at "/ws" and "/ws/": the upgrade handler and
// the connected clients, each holding at most 100 messages not yet sent. A
// producer's message reaches a client in one hand-off: the push queue hands
// the one shared message to every joined client, which posts it to its own
// loop; so a line from a pipe to a frame crosses threads at most twice
// (stream loop -> log receiver -> client's loop), with no relay between. A
// slow client loses its own oldest messages only; one that takes nothing for
// a while is reset (HubTimings). A client lasts only as long as the
// credential that admitted it: the API key until it changes, a login token
// until it expires. Start-up makes one Hub over the service's
// push queue and mounts it with WsRouter.
// Thread-safety: Hub is safe from any thread. A client's queue, its writer
// and its stall check are its loop's state (the loop its HTTP connection was
// served on, run by one thread), reached from other threads only by post;
// the client set is the push queue's, replaced whole on join and leave and
// read without a lock.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>

#include "config/credentials.h"
#include "transport/http.h"
#include "transport/middleware/middleware.h"
#include "transport/router.h"

namespace socket_mgmt {
class PushQueue;
}

namespace transport::socket {

// The most messages a client holds not yet sent on (posted to its loop or
// in its queue); beyond it its oldest are dropped.
inline constexpr size_t kClientQueueCapacity = 100;

// The hub's timings (the product's values; tests shorten them).
struct HubTimings {
  // A client whose connection takes no byte of a message for this long is
  // reset, what the kernel still holds for it dropped: it reads nothing,
  // and would otherwise keep its queue and a WARN line for every message
  // dropped for it as long as it stays connected.
  // A client that reads slowly makes progress and is kept.
  std::chrono::milliseconds write_stall{std::chrono::seconds(30)};
};

class Hub {
 public:
  // Clients join the queue's subscriber set; the queue must outlive the hub.
  explicit Hub(socket_mgmt::PushQueue& queue, HubTimings timings = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Ends the fan-out for good (at the service's end): the clients leave the
  // set, later pushes reach no one, and clients connected later get nothing.
  // Connections stay until they end.
  void Stop();

  // Answers a WebSocket handshake by taking the connection over; anything
  // else gets 400 with the reason as plain text. With `creds`, the client
  // is closed when `admission` ends: when the API key has changed since,
  // or at the token's expiry; both must outlive the client.
  void wsH(const Request& req, Response& res, const config::Credentials* creds = nullptr,
           middleware::WsAdmission admission = {});

  // The number of registered clients.
  size_t ClientCount() const;

 private:
  // Constant after construction
  socket_mgmt::PushQueue& queue_;
  const HubTimings timings_;
};

// Fills the "/ws" sub-router: the WebSocket credential check against
// `creds`, then the hub's wsH for every method on "/". Both must outlive the
// router.
void WsRouter(Router& r, Hub& hub, const config::Credentials& creds);

}  // namespace transport::socket
