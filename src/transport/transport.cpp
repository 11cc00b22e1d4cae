#include "transport/transport.h"

#include "transport/rest/rest.h"
#include "transport/socket/socket.h"

namespace transport {

std::unique_ptr<Router> SetHandlers(services::Services& s, const config::Credentials& creds,
                                    socket::Hub& hub, HandlerOptions o) {
  auto root = std::make_unique<Router>();
  // The logger comes first so that it also sees what the cross-origin layer
  // answers and what a check refuses.
  root->Use(RequestLogger(std::move(o.log)));
  root->Use(Cors());
  socket::WsRouter(root->Mount("/ws"), hub, creds);
  rest::RestRouter(root->Mount("/api"), s, creds, o.cluster, o.system, o.files, o.links,
                   std::move(o.long_storage));
  root->NotFound(o.not_found ? std::move(o.not_found)
                             : Handler([](const Request&, Response& res) { res.status = 404; }));
  return root;
}

}  // namespace transport
