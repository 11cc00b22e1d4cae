// The live link to one child server: one task on a serving loop that dials
// the child's push channel ("ws://ip:port/ws" with its key in "X-API-Key"),
// checks the child's streams against what this instance shows when it
// comes up and whenever a child owed a check (a call to it failed) proves
// reachable again, reads the child's pushes and merges them, marks the
// child Offline when it cannot connect or read, and dials again. The task
// holds no thread while it waits: dials and reads are asynchronous, under
// the limits below. Internal to the cluster package (which starts and ends
// links). Start and Cancel are safe from any thread and post to the link's
// loop; everything else of a link is loop only, checked at each entry
// (FFV_LOOP_ONLY).
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "ffrule/fflog/fflog.h"
#include "ffrule/storage/storage.h"
#include "morvo_claster/morvo_claster.h"

namespace boost::asio {
class io_context;
}

namespace models::cluster {

// The link's timings (the product's values; tests shorten them).
struct LinkTimings {
  // Between failed dials; also the least a connection must have lasted for
  // a redial at once after it failed (a child that drops every link at once
  // is not dialled in a hot loop).
  std::chrono::milliseconds redial{std::chrono::seconds(5)};
  // Until the TCP connection stands, and until the handshake is done.
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};
  // A connection that brings no message for this long has failed (a live
  // child pushes every 500 ms; this catches a host that lost power or
  // network). A read that failed the connection ends its closing by then
  // too, whether or not the child closes its side.
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
};

// The largest message a link reads, set from the largest push a child
// sends: a batch of log lines goes out once it holds 1 MiB of text, so it
// holds under 2 MiB (its last line is a piece of at most 1 MiB), each byte
// escaped to at most six ("\u0001"), with the keys of at most 1000
// records. A longer message fails the read (the link is redialled) long
// before it could hold a real share of the host's memory.
inline constexpr size_t kMaxLinkMessage = size_t{16} << 20;
static_assert(kMaxLinkMessage >= 6 * (size_t{2} << 20) + 1000 * 1024);
static_assert(kMaxLinkMessage <= size_t{64} << 20);
// A read buffer grown past this by one message is given back after it.
inline constexpr size_t kLinkBufferKeep = size_t{1} << 20;

struct LinkEnv {
  std::shared_ptr<morvo_claster::Registry> registry;
  ffrule::storage::ProcessTable* table = nullptr;
  std::shared_ptr<ffrule::fflog::LogRecordChannel> channel;
  LinkTimings timings;
  // The clock the pauses between dials and a connection's age are counted on.
  std::shared_ptr<base::Clock> clock = base::Clock::System();
};

class Link {
 public:
  // Starts the link task of `server` on `loop`. `ended` runs on the loop
  // once the task has ended (cancelled, or no key to dial with); nothing of
  // the link touches `env` afterwards.
  static std::shared_ptr<Link> Start(boost::asio::io_context& loop, LinkEnv env,
                                     std::shared_ptr<const morvo_claster::Server> server,
                                     std::function<void()> ended);
  // Ends the task: a dial, a read or a wait under way ends at once, and
  // nothing more is merged.
  void Cancel();
  virtual ~Link() = default;

 protected:
  Link() = default;
};

}  // namespace models::cluster
