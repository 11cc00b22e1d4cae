// The choice of an event loop for the next piece of work that will live on
// one (an accepted connection, a request to a child server, a live link):
// each call returns the loop to use, the serving loops in turn in the
// service. A picker is called from whichever thread its owner says (the
// acceptor's loop, say); the loop it returns outlives everything given to it.
#pragma once
#include <functional>

namespace boost::asio {
class io_context;
}

namespace base {

using LoopPicker = std::function<boost::asio::io_context&()>;

}  // namespace base
