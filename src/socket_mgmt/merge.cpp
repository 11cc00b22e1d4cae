/*
 * Decodes one pushed JSON message into optional parts and applies those present in a fixed order:
 * stream rows, server state, log lines. Decoding finishes before anything is applied, so a
 * malformed part anywhere leaves the targets untouched. A failure while applying is different: it
 * skips the later parts but keeps what was already stored. Rows and log records carry the child's
 * ids, which the registry translates to local ones per server. Both are moved out as they are
 * handed on, so a decoded message can be merged only once.
 */
#include "socket_mgmt/merge.h"

#include <boost/json.hpp>

namespace socket_mgmt {

namespace {

// A missing or null key leaves `out` without a value, while an empty array gives a present, empty
// list. The first element that fails to decode ends the work, with the earlier ones still in
// `out`.
template <typename T>
base::Error DecodeList(const boost::json::object& obj, std::string_view key,
                       std::optional<std::vector<T>>& out) {
  const auto* v = base::FindKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return base::JsonTypeError(*v, key, "[]");
  out.emplace();
  out->reserve(v->as_array().size());
  for (const auto& item : v->as_array()) {
    T rec;
    if (auto e = T::FromJson(item, rec)) return e;
    out->push_back(std::move(rec));
  }
  return {};
}

base::Error Decode(std::string_view message, ReceivedSocketData& out) {
  auto [v, err] = base::ParseJson(message);
  if (err) return err;
  // A bare null counts as a message with no parts, not as an error.
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return base::Errorf("json: cannot unmarshal {} into value of type SocketData",
                        std::string_view(boost::json::to_string(v.kind())));
  }
  const auto& obj = v.as_object();
  if (auto e = DecodeList(obj, "dp", out.DP)) return e;
  if (const auto* s = base::FindKey(obj, "socket_state"); s && !s->is_null()) {
    morvo_claster::SocketState st;
    if (auto e = morvo_claster::SocketState::FromJson(*s, st)) return e;
    out.SocketState = std::move(st);
  }
  if (auto e = DecodeList(obj, "log", out.Log)) return e;
  return DecodeList(obj, "servers_status", out.ServersStatus);
}

}  // namespace

base::Result<ReceivedSocketData> ParseSocketData(std::string_view message) {
  ReceivedSocketData d;
  if (auto e = Decode(message, d)) {
    // The partly filled record is dropped in favour of an empty one.
    return {{}, base::Errorf("error unmarshaling socket data: {}", e.Text())};
  }
  return {std::move(d), {}};
}

// Needs `DP` to be present, which the caller checks. An unpaired row is skipped, but another
// registry error ends the loop with the earlier rows already filed. From server 7, a row with
// ServerId 0 is filed under 7, and one with 3 keeps 3.
base::Error ReceivedSocketData::processDisplayProcess(int64_t server_id,
                                                      ffrule::storage::ProcessTable& table,
                                                      const morvo_claster::Registry& registry) {
  for (auto& entry : *DP) {
    auto [local, err] = registry.GetRealIdProcess(server_id, entry.Id);
    if (err.Is(morvo_claster::ErrProcessNotFound)) continue;
    if (err) return base::Errorf("error getting real id process: {}", err.Text());
    // The child runs the stream itself (the usual case): the entry is
    // filed under the sender, so that its link's state changes find it.
    if (entry.ServerId == 0) entry.ServerId = server_id;
    table.SetRemoteDisplayProcess(local, std::move(entry));
  }
  return {};
}

void ReceivedSocketData::processSocketState(int64_t server_id,
                                            morvo_claster::Registry& registry) const {
  // A record no longer registered takes nothing.
  (void)registry.UpdateServer(*SocketState, server_id);
}

base::Error ReceivedSocketData::processSocketLog(int64_t server_id,
                                                 const morvo_claster::Registry& registry,
                                                 ffrule::fflog::LogRecordChannel* channel,
                                                 bool& channel_full) {
  for (auto& rec : *Log) {
    auto [local, err] = registry.GetRealIdProcess(server_id, rec.SourceId);
    if (err.Is(morvo_claster::ErrProcessNotFound)) continue;
    if (err) return base::Errorf("error getting real id process: {}", err.Text());
    // Checked after the look-up, so registry errors are reported even when there is no channel.
    if (!channel) continue;
    rec.SourceId = local;
    // The child's instant in this instance's offset: the database orders
    // and filters lines by their timestamp texts.
    rec.Timestamp = base::Time::Local(rec.Timestamp.Utc());
    // A full channel does not end the loop: the remaining records are still offered. The flag is
    // only ever raised here, so the caller has to clear it.
    if (channel->Offer(std::move(rec))) channel_full = true;
  }
  return {};
}

base::Error ProcessSoketData(const MergeTargets& t, int64_t server_id, std::string_view message,
                             bool& channel_full) {
  auto [data, err] = ParseSocketData(message);
  // Prefixes stack up: bad JSON reads "error parsing socket data: error unmarshaling socket data:
  // ...".
  if (err) return base::Errorf("error parsing socket data: {}", err.Text());
  if (data.DP) {
    if (auto e = data.processDisplayProcess(server_id, t.table, t.registry)) {
      return base::Errorf("error sending display process: {}", e.Text());
    }
  }
  if (data.SocketState) data.processSocketState(server_id, t.registry);
  if (data.Log) {
    if (auto e = data.processSocketLog(server_id, t.registry, t.channel, channel_full)) {
      return base::Errorf("error sending socket log: {}", e.Text());
    }
  }
  // servers_status: a parent does not show its children's children.
  return {};
}

}  // namespace socket_mgmt
