#include "models/cluster/cluster.h"

#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "base/ticker.h"
#include "socket_mgmt/socket_mgmt.h"

namespace models::cluster {

using morvo_claster::DisplayServer;
using morvo_claster::Server;

Cluster::Cluster(std::shared_ptr<morvo_claster::Registry> registry,
                 ffrule::storage::ProcessTable& table,
                 std::shared_ptr<ffrule::fflog::LogRecordChannel> channel,
                 socket_mgmt::PushQueue& push, services::Services& services, base::LoopPicker loops,
                 LinkTimings timings, std::shared_ptr<base::Clock> clock)
    : registry_(std::move(registry)),
      table_(table),
      channel_(std::move(channel)),
      push_(push),
      services_(services),
      loops_(std::move(loops)),
      timings_(timings),
      clock_(std::move(clock)) {}

Cluster::~Cluster() { Stop(); }

void Cluster::LoadCluster(const std::shared_ptr<base::Context>& ctx, boost::asio::io_context& io,
                          std::optional<morvo_claster::MorvoCluster> cluster,
                          std::chrono::milliseconds period) {
  base::log::Debug("Load cluster");
  {
    base::MutexLock lock(links_mu_);
    ctx_ = ctx;
  }
  // The links end with the shared context.
  uint64_t hook = ctx->OnCancel([this] {
    base::MutexLock lock(links_mu_);
    for (auto& [id, link] : linkCancels) link->Cancel();
    linkCancels.clear();
  });
  {
    base::MutexLock lock(links_mu_);
    ctx_hook_ = hook;
  }
  registry_->LoadCluster(std::move(cluster));
  base::StartTicker(
      io, [period] { return period; }, [this] { sendServerStatus(); }, ctx, clock_);
  // readServersStatus: one link per server, in list order.
  for (const auto& s : registry_->GetServers()) connectServer(s);
}

void Cluster::sendServerStatus() {
  // The list is made for the pushes alone: with no one to push to, not at all.
  if (push_.Subscribers()->Size() == 0) return;
  std::vector<DisplayServer> list = registry_->GetDisplayServers();
  std::string json;
  {
    base::JsonWriter w(json);
    morvo_claster::morvo_servers::WriteDisplayServers(w, list);
  }
  base::log::Debug("Send server status", {{"servers", json}});
  socket_mgmt::SocketData d;
  if (!list.empty()) d.ServersStatus = std::move(json);
  (void)d.SendToSocket(push_);  // never fails: our encoder has no error
}

void Cluster::connectServer(std::shared_ptr<const Server> server) {
  base::log::Info("Connecting to server", {{"server", server->Name}});
  const int64_t id = server->Id;
  base::MutexLock lock(links_mu_);
  if (stopped_ || (ctx_ && ctx_->Done())) return;
  if (auto it = linkCancels.find(id); it != linkCancels.end()) {
    base::log::Info("Cancel existing connection", {{"server", server->Name}});
    it->second->Cancel();
    linkCancels.erase(it);
  }
  LinkEnv env{registry_, &table_, channel_, timings_, clock_};
  running_++;
  auto holder = std::make_shared<std::weak_ptr<Link>>();
  auto link = Link::Start(loops_(), std::move(env), server, [this, id, holder] {
    // A server deleted while its link merged a last message: what that
    // merge stored for its streams goes too.
    if (!registry_->IsServerExist(id)) table_.UpServer(id);
    base::MutexLock lock(links_mu_);
    if (auto it = linkCancels.find(id); it != linkCancels.end() && it->second == holder->lock()) {
      linkCancels.erase(it);
    }
    running_--;
    links_cv_.SignalAll();
  });
  *holder = link;
  linkCancels[id] = std::move(link);
}

base::Error Cluster::AddServer(std::shared_ptr<Server> server) {
  base::log::Debug("Add server", {{"server", server->Name}});
  if (auto err = registry_->AddServer(server)) return err;
  connectServer(std::move(server));
  return {};
}

std::vector<DisplayServer> Cluster::GetServers() const {
  base::log::Debug("Get servers");
  return registry_->GetDisplayServers();
}

base::Result<std::shared_ptr<const Server>> Cluster::GetServer(int64_t id) const {
  base::log::Debug("Get server", {{"id", id}});
  return registry_->GetServer(id);
}

base::Error Cluster::DeleteServer(int64_t id) {
  base::log::Debug("Delete server", {{"id", id}});
  {
    base::MutexLock lock(links_mu_);
    if (auto it = linkCancels.find(id); it != linkCancels.end()) {
      it->second->Cancel();
      linkCancels.erase(it);
    }
  }
  if (auto err = registry_->DeleteServer(id)) return base::Wrap("failed to delete server", err);
  // Its streams show no state of a child that is gone.
  table_.UpServer(id);
  return services_.SaveConfig();
}

void Cluster::DeleteProcessPair(int64_t stream_id) { registry_->DeleteProcessPair(stream_id); }
bool Cluster::IsServerExist(int64_t server_id) { return registry_->IsServerExist(server_id); }
bool Cluster::IsServerStoped(int64_t server_id) { return registry_->IsServerStoped(server_id); }

bool Cluster::WriteServers(base::JsonWriter& w) {
  if (!registry_->Loaded()) return false;
  registry_->WriteCluster(w);
  return true;
}

void Cluster::Stop() {
  base::MutexLock lock(links_mu_);
  stopped_ = true;
  for (auto& [id, link] : linkCancels) link->Cancel();
  linkCancels.clear();
  // A link ends on its loop right after its cancel arrives there. Those are
  // the serving loops, whose sockets keep real time whatever clock drives the
  // links' pauses, so the bound on waiting for them is the system's.
  const auto until = base::Clock::System()->Now() + std::chrono::seconds(5);
  while (running_ != 0 && links_cv_.WaitUntil(links_mu_, until)) {
  }
  if (ctx_ && ctx_hook_) ctx_->Remove(ctx_hook_);
  ctx_hook_ = 0;
}

}  // namespace models::cluster
