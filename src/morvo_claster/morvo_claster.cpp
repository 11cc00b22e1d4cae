/*
 * Keeps the list of children and passes work on to them. A remote call looks up the record and
 * makes its client under the writer lock, lets go of the lock, then asks the child. Starts, stops
 * and checks report to callEnded: a failure marks the child, and a later success calls its watcher
 * for as long as the mark stands, until TakeCheck clears it. Pairs, marks and watchers are held
 * beside the list under the server's id, so deleting a server has to clear them as well.
 */
#include "morvo_claster/morvo_claster.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/json.hpp>

#include "base/log.h"
#include "base/strings.h"

namespace morvo_claster {

const base::Error ErrProcessNotFound = base::Error::New("process not found");
const base::Error ErrServerAddressExists =
    base::Error::New("server with this address already exists");

namespace {

base::Error ServerNotFound() { return base::Error::New("server not found"); }

// Whether two records reach one child: the same port and the same host
// (a host name in any letter case).
bool SameAddress(const Server& a, const Server& b) {
  return a.Port == b.Port && base::EqualFold(a.IP, b.IP);
}

}  // namespace

// Takes no lock itself; Registry::WriteCluster holds the registry's lock around it. Null entries
// are skipped, so the array may be shorter than the list.
void MorvoCluster::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("Servers");
  w.BeginArray();
  for (const auto& s : Servers) {
    if (s) s->WriteJson(w);
  }
  w.EndArray();
  w.EndObject();
}

base::Error MorvoCluster::FromJson(const boost::json::value& v, MorvoCluster& out) {
  // Cleared first, so nothing of an earlier list survives. When a later entry fails to parse, the
  // entries read before it remain in `out` beside the returned error.
  out = {};
  if (v.is_null()) return {};
  if (!v.is_object()) return base::JsonTypeError(v, "servers", "MorvoCluster");
  const auto* list = base::FindKey(v.as_object(), "Servers");
  if (!list || list->is_null()) return {};
  if (!list->is_array()) return base::JsonTypeError(*list, "Servers", "[]*Server");
  for (const auto& item : list->as_array()) {
    auto s = std::make_shared<Server>();
    if (auto e = Server::FromJson(item, *s)) return e;
    out.Servers.push_back(std::move(s));
  }
  return {};
}

std::shared_ptr<Registry> Registry::Make(api_client::ClientEnv env) {
  // The constructor is private, which rules out make_shared. The result must be owned by a
  // shared_ptr, since the remote calls use weak_from_this to reach the registry from their
  // callbacks.
  return std::shared_ptr<Registry>(new Registry(std::move(env)));
}

std::shared_ptr<Server> Registry::find(int64_t id) const {
  for (const auto& s : cluster_.Servers) {
    if (s && s->Id == id) return s;
  }
  return nullptr;
}

std::shared_ptr<Server> Registry::findWithClient(int64_t id) {
  auto s = find(id);
  // MakeClient changes the record, which is why callers hold the lock for writing even though they
  // only look a server up.
  if (s) s->MakeClient(env_);
  return s;
}

void Registry::LoadCluster(std::optional<MorvoCluster> cluster) {
  base::WriterLock lock(mu_);
  // Only the list is replaced: marks and watchers stay under their server ids, as the pairs do.
  cluster_ = cluster ? std::move(*cluster) : MorvoCluster{};
  loaded_ = true;
}

bool Registry::Loaded() const {
  base::ReaderLock lock(mu_);
  return loaded_;
}

base::Error Registry::AddServer(std::shared_ptr<Server> server) {
  int64_t id = 0;
  {
    base::WriterLock lock(mu_);
    // Two links to one child would each take the other's streams for strays
    // and have the child delete them.
    for (const auto& s : cluster_.Servers) {
      // The record's own id is left out of the comparison, so an update that keeps its address is
      // accepted. A new record has id 0 and is compared with every record that has another id.
      if (s && s->Id != server->Id && SameAddress(*s, *server)) return ErrServerAddressExists;
    }
    if (server->Id == 0) {
      int64_t top = 0;
      for (const auto& s : cluster_.Servers) {
        if (s && s->Id > top) top = s->Id;
      }
      // Ids 1, 2 and 5 give 6; once 5 is deleted, the next is 3, so the id of a deleted server can
      // come back. The id is written into the caller's own object, where a caller that kept a
      // pointer can read it.
      server->Id = top + 1;
      cluster_.Servers.push_back(std::move(server));
      return {};
    }
    for (auto& s : cluster_.Servers) {
      if (s && s->Id == server->Id) {
        // The run-time parts are reset whatever the caller passed in. With no client set, the next
        // remote call goes through MakeClient for this record.
        server->Status = morvo_servers::StatusUnknown;
        server->Metrics = nullptr;
        server->APIClient = nullptr;
        s = std::move(server);
        return {};
      }
    }
    // `server` is still intact here, as both moves above return at once. The id is copied out so
    // that the log line is written after the lock is released.
    id = server->Id;
  }
  base::log::Error(fmt::format("server id {} not found", id));
  return ServerNotFound();
}

base::Error Registry::DeleteServer(int64_t id) {
  base::WriterLock lock(mu_);
  auto& list = cluster_.Servers;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it && (*it)->Id == id) {
      list.erase(it);
      // AddServer may give this id out again, and a pair, mark or watcher left behind would then
      // be taken for the new server's.
      std::erase_if(pairs_, [id](const auto& kv) { return kv.second.ServerId == id; });
      owed_.erase(id);
      reachable_.erase(id);
      return {};
    }
  }
  return ServerNotFound();
}

std::vector<std::shared_ptr<const Server>> Registry::GetServers() const {
  base::ReaderLock lock(mu_);
  // The vector is a copy but the records are shared: later additions and removals do not show in
  // it, while changes to a record do.
  return {cluster_.Servers.begin(), cluster_.Servers.end()};
}

std::vector<DisplayServer> Registry::GetDisplayServers() const {
  base::ReaderLock lock(mu_);
  std::vector<DisplayServer> out;
  out.reserve(cluster_.Servers.size());
  for (const auto& s : cluster_.Servers) {
    if (s) out.push_back(s->MakeDisplayServer());
  }
  return out;
}

base::Result<std::shared_ptr<const Server>> Registry::GetServer(int64_t id) const {
  base::ReaderLock lock(mu_);
  if (auto s = find(id)) return {s, {}};
  return {nullptr, ServerNotFound()};
}

bool Registry::IsServerExist(int64_t id) const {
  base::ReaderLock lock(mu_);
  return find(id) != nullptr;
}

// An unknown id gives false as well, so false does not prove that the server exists or is online.
bool Registry::IsServerStoped(int64_t id) const {
  base::ReaderLock lock(mu_);
  auto s = find(id);
  return s && s->Status == morvo_servers::StatusOffline;
}

base::Result<std::string> Registry::GetServerApplication(int64_t server_id) {
  base::ReaderLock lock(mu_);
  auto s = find(server_id);
  if (!s) return {"", ServerNotFound()};
  return {s->Application, {}};
}

base::Result<std::string> Registry::GetServerAlternativeApplications(int64_t server_id,
                                                                     int64_t application_id) {
  base::ReaderLock lock(mu_);
  auto s = find(server_id);
  if (!s) return {"", ServerNotFound()};
  auto app = s->GetAlternativeApplication(application_id);
  if (!app) return {"", base::Error::New("alternative application not found")};
  return {app->Path, {}};
}

void Registry::setProcessPair(int64_t local_id, int64_t remote_id, int64_t server_id) {
  pairs_[local_id] = Pair{remote_id, server_id};
}

// On success the pair is stored first, then callEnded runs, then `done`, so GetRealIdProcess
// already finds the stream when the caller hears of the start. The callback holds the registry
// weakly: if it is gone, the bookkeeping is skipped and `done` still runs.
void Registry::StartProcess(int64_t server_id, const std::string& command, const std::string& path,
                            int64_t stream_id, Done done) {
  std::shared_ptr<Server> s;
  {
    base::WriterLock lock(mu_);
    s = findWithClient(server_id);
  }
  if (!s) return done(ServerNotFound());
  std::weak_ptr<Registry> weak = weak_from_this();
  s->StartProcess(
      command, path, [weak, server_id, stream_id, done = std::move(done)](base::Result<int64_t> r) {
        // The outcome is noted before it is reported, so that whoever
        // waits for the answer finds the mark it left.
        auto self = weak.lock();
        if (r.err) {
          if (self) self->callEnded(server_id, true);
          return done(base::Wrap("failed to start process", r.err));
        }
        if (self) {
          {
            base::WriterLock lock(self->mu_);
            self->setProcessPair(stream_id, r.value, server_id);
          }
          base::log::Debug("Set process pair", {{"local_id", stream_id}, {"remote_id", r.value}});
          self->callEnded(server_id, false);
        }
        done({});
      });
}

// The pair made by StartProcess is not removed here, whatever the outcome; that is left to
// DeleteProcessPair or DeleteServer.
void Registry::StopProcess(int64_t server_id, const std::string& command, Done done) {
  std::shared_ptr<Server> s;
  {
    base::WriterLock lock(mu_);
    s = findWithClient(server_id);
  }
  if (!s) return done(ServerNotFound());
  s->StopProcess(command,
                 [weak = weak_from_this(), server_id, done = std::move(done)](base::Error e) {
                   if (auto self = weak.lock()) self->callEnded(server_id, static_cast<bool>(e));
                   done(std::move(e));
                 });
}

void Registry::CheckAliveProcess(int64_t server_id, const std::vector<std::string>& commands,
                                 std::function<void(base::Error)> done) {
  std::shared_ptr<Server> s;
  {
    base::WriterLock lock(mu_);
    s = findWithClient(server_id);
  }
  if (!s) return done(ServerNotFound());
  s->CheckAliveProcess(commands,
                       [weak = weak_from_this(), server_id, done = std::move(done)](base::Error e) {
                         if (auto self = weak.lock())
                           self->callEnded(server_id, static_cast<bool>(e));
                         done(std::move(e));
                       });
}

bool Registry::CheckOwed(int64_t server_id) const {
  base::ReaderLock lock(mu_);
  return owed_.contains(server_id);
}

bool Registry::TakeCheck(int64_t server_id) {
  // The usual answer, no mark, needs only the shared lock. Another thread may take the mark
  // between the two locks, so the erase count decides, and of two callers racing for one mark just
  // one gets true.
  if (!CheckOwed(server_id)) return false;
  base::WriterLock lock(mu_);
  return owed_.erase(server_id) > 0;
}

void Registry::WatchReachable(int64_t server_id, std::function<void()> reachable) {
  base::WriterLock lock(mu_);
  reachable_[server_id] = std::move(reachable);
}

void Registry::callEnded(int64_t server_id, bool failed) {
  if (failed) {
    base::WriterLock lock(mu_);
    // A server deleted while its call was under way gets no mark, which a later server with the
    // same id would otherwise inherit.
    if (find(server_id)) owed_.insert(server_id);
    return;
  }
  std::function<void()> tell;
  {
    base::ReaderLock lock(mu_);
    if (!owed_.contains(server_id)) return;
    // The watcher is copied and run after the lock is released, so it may call back into the
    // registry, for instance TakeCheck, without deadlock. The mark is not cleared here, so each
    // further success calls the watcher again.
    if (auto it = reachable_.find(server_id); it != reachable_.end()) tell = it->second;
  }
  if (tell) tell();
}

// The outcome does not go through callEnded: a failed log read leaves no mark, and a successful
// one wakes no watcher.
void Registry::GetServerStateLog(int64_t server_id, int page, int per_page,
                                 api_client::Client::Done<api_client::ServerStateLogPage> done) {
  std::shared_ptr<Server> s;
  {
    base::WriterLock lock(mu_);
    s = findWithClient(server_id);
  }
  if (!s) return done({{}, ServerNotFound()});
  s->GetServerStateLog(page, per_page,
                       [done = std::move(done)](base::Result<api_client::ServerStateLogPage> r) {
                         if (r.err) {
                           return done({{}, base::Wrap("failed to get server state log", r.err)});
                         }
                         done(std::move(r));
                       });
}

void Registry::GetNestedServersUptimes(
    std::function<void(std::vector<api_client::UptimePercet>)> done) {
  std::vector<std::shared_ptr<Server>> online;
  {
    base::WriterLock lock(mu_);
    for (const auto& s : cluster_.Servers) {
      if (s && s->Status == morvo_servers::StatusOnline) {
        s->MakeClient(env_);
        online.push_back(s);
      }
    }
  }
  // With nobody to ask, no callback would ever count down, so the empty answer is given at once on
  // the caller's thread.
  if (online.empty()) return done({});
  // The children are asked side by side; the trees keep the list order.
  // Each answer fills its own slot, and the last to count `left` down reads
  // them all: the count orders every write before that read, so no lock.
  struct Gather {
    std::vector<std::optional<api_client::UptimePercet>> trees;
    std::atomic<size_t> left;
    std::function<void(std::vector<api_client::UptimePercet>)> done;
  };
  auto g = std::make_shared<Gather>();
  g->trees.resize(online.size());
  // Set to the full number before the first request goes out; otherwise an early answer could see
  // the count reach its end while others are still to be asked.
  g->left = online.size();
  g->done = std::move(done);
  for (size_t i = 0; i < online.size(); i++) {
    online[i]->GetNestedServersUptime(
        [g, i, ip = online[i]->IP](base::Result<api_client::UptimePercet> r) {
          if (r.err) {
            base::log::Warn("error getting uptime for server",
                            {{"server", ip}, {"error", r.err.Text()}});
          } else {
            g->trees[i] = std::move(r.value);
          }
          // Failures count down too, or `done` would never run. With three children fetch_sub
          // returns 3, 2 and 1, and the callback that gets 1 is the last.
          if (g->left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
          std::vector<api_client::UptimePercet> out;
          // Slots of failed children are still empty and are dropped: if the second of three
          // fails, the result holds the first and the third, in that order.
          for (auto& t : g->trees) {
            if (t) out.push_back(std::move(*t));
          }
          g->done(std::move(out));
        });
  }
}

base::Error Registry::UpdateServer(const SocketState& state, int64_t id) {
  base::WriterLock lock(mu_);
  auto s = find(id);
  if (!s) return ServerNotFound();
  s->SetStateFromSocketState(state);
  return {};
}

void Registry::SetDown(const std::shared_ptr<const Server>& record) {
  base::WriterLock lock(mu_);
  for (auto& s : cluster_.Servers) {
    if (s == record) s->SetDown();
  }
}

void Registry::DeleteProcessPair(int64_t stream_id) {
  base::WriterLock lock(mu_);
  pairs_.erase(stream_id);
}

// Pairs are keyed by local id, so the reverse lookup walks them all. If local ids 7 and 9 both
// point to the same remote id on this server, the map's order makes 7 the answer.
base::Result<int64_t> Registry::GetRealIdProcess(int64_t server_id, int64_t remote_id) const {
  base::ReaderLock lock(mu_);
  if (!find(server_id)) return {0, ErrProcessNotFound};
  for (const auto& [local, pair] : pairs_) {
    if (pair.ServerId == server_id && pair.RemoteId == remote_id) return {local, {}};
  }
  return {0, ErrProcessNotFound};
}

void Registry::WriteCluster(base::JsonWriter& w) const {
  // Held until the whole list is written, so that the output shows one state of it.
  base::ReaderLock lock(mu_);
  cluster_.WriteJson(w);
}

}  // namespace morvo_claster
