// The WebSocket push channel at "/ws" and "/ws/": the upgrade handler, the
// set of connected clients with a queue of 100 messages each, and the sender
// that copies every message of the push queue to every client. A slow client
// loses messages of its own only. Safe from any thread.
#pragma once
#include <cstddef>

#include "transport/http.h"
#include "transport/router.h"

namespace boost::asio {
class io_context;
}

namespace transport::socket {

// Capacity of each client's own queue.
inline constexpr size_t kClientQueueCapacity = 100;

// Fills the "/ws" sub-router: the WebSocket credential check, then wsH for
// every method on "/".
void WsRouter(Router& r);

// Answers a WebSocket handshake by taking the connection over; anything
// else gets 400 with the reason as plain text.
void wsH(const Request& req, Response& res);

// Starts the sender on `io`; it runs until StopSendLoop or until `io` stops.
void StartSendLoop(boost::asio::io_context& io);
void StopSendLoop();

// The number of registered clients.
size_t ClientCount();

}  // namespace transport::socket
