// The merge of what a child server pushes over its live link: its stream
// list into the process table's reported records, its state into its server
// record, its log lines into the local log channel, each under the local
// stream paired with the child's id on that very child; entries without
// such a pair are dropped, and the child's own list of servers is ignored.
// Runs on the link's loop and never waits: when the log channel is full
// the caller holds the link's reading back until there is room.
// Thread-safety: the functions lock only through the parts they call.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ffrule/fflog/fflog.h"
#include "ffrule/storage/storage.h"
#include "morvo_claster/morvo_claster.h"

namespace socket_mgmt {

// A push as a child sent it, decoded; absent parts were null or missing.
struct ReceivedSocketData {
  std::optional<std::vector<ffrule::storage::DisplayProcess>> DP;
  std::optional<morvo_claster::SocketState> SocketState;
  std::optional<std::vector<ffrule::fflog::LogRecord>> Log;
  std::optional<std::vector<morvo_claster::DisplayServer>> ServersStatus;

  // Each stores the entries of its part that have a pair on `server_id`.
  base::Error processDisplayProcess(int64_t server_id, ffrule::storage::ProcessTable& table,
                                    const morvo_claster::Registry& registry);
  void processSocketState(int64_t server_id, morvo_claster::Registry& registry) const;
  // Offers the records to `channel` (none: dropped); sets `channel_full`
  // when it holds its capacity afterwards.
  base::Error processSocketLog(int64_t server_id, const morvo_claster::Registry& registry,
                               ffrule::fflog::LogRecordChannel* channel, bool& channel_full);
};

// "error unmarshaling socket data: %v" when the text is not a SocketData
// (a message that does not decode is dropped whole).
base::Result<ReceivedSocketData> ParseSocketData(std::string_view message);

// Where a merge puts what it takes.
struct MergeTargets {
  morvo_claster::Registry& registry;
  ffrule::storage::ProcessTable& table;
  ffrule::fflog::LogRecordChannel* channel;  // null: log lines are dropped
};

// Merges one message from the child `server_id`: "error parsing socket
// data: %v", "error sending display process: %v", "error sending socket
// log: %v". `channel_full` tells the caller to wait for room.
base::Error ProcessSoketData(const MergeTargets& t, int64_t server_id, std::string_view message,
                             bool& channel_full);

}  // namespace socket_mgmt
