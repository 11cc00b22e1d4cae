#include "app/app.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/instance_lock.h"
#include "base/log.h"
#include "base/loop_picker.h"
#include "config/config.h"
#include "config/credentials.h"
#include "cron/cron.h"
#include "database/database.h"
#include "ffrule/autoinput/autoinput.h"
#include "ffrule/ffprocess/engine.h"
#include "ffrule/ffprofile/ffprofile.h"
#include "ffrule/runtime/runtime.h"
#include "ffrule/storage/storage.h"
#include "ffrule/triggers/triggers.h"
#include "help/help.h"
#include "loghandler/pretty_handler.h"
#include "models/cluster/cluster.h"
#include "models/files/files.h"
#include "models/logs/logs.h"
#include "models/stream_evenst/stream_evenst.h"
#include "models/system/system.h"
#include "models/system/uptime.h"
#include "morvo_claster/morvo_claster.h"
#include "services/services.h"
#include "socket_mgmt/socket_mgmt.h"
#include "transport/server.h"
#include "transport/socket/socket.h"
#include "transport/transport.h"
#include "ui/ui.h"

namespace app {

namespace log = base::log;

void initLogger(bool debug) {
  loghandler::Options o{debug ? -4 : 0, loghandler::ColorWanted(STDOUT_FILENO)};
  log::SetHandler(
      std::make_shared<loghandler::PrettyHandler>(loghandler::FdWriter(STDOUT_FILENO), o));
}

void LogAbout() { log::Info(help::GetAbout().String()); }

base::Result<std::pair<std::string, uint16_t>> SplitListen(const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos)
    return {{}, base::Errorf("listen tcp: address {}: missing port in address", listen)};
  std::string host = listen.substr(0, colon);
  std::string port_text = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() ||
      port > 65535) {
    return {{}, base::Errorf("listen tcp: address {}: invalid port", listen)};
  }
  if (host.empty()) host = "0.0.0.0";
  return {{host, static_cast<uint16_t>(port)}, {}};
}

namespace {

// Calls to child servers and the links to them run on the serving loops,
// in turn.
base::LoopPicker ServeLoops(ffrule::runtime::Runtime& rt) {
  return [&rt]() -> boost::asio::io_context& { return rt.NextServeLoop(); };
}

// The configured stream ids, in list order.
std::vector<int64_t> ConfiguredStreamIds(config::ConfigStore& store) {
  std::vector<int64_t> ids;
  auto cfg = store.Lock();
  const auto& process = cfg->process;
  if (!process.is_array()) return ids;
  for (const auto& v : process.as_array()) {
    if (!v.is_object()) continue;
    if (const auto* id = base::FindKey(v.as_object(), "id"); id && id->is_int64()) {
      ids.push_back(id->as_int64());
    }
  }
  return ids;
}

// Every part of the running service, in the order start-up builds them.
// The destructor ends the service in the order its parts depend on each
// other; the members then go in reverse order, once no thread runs.
struct Parts {
  // The one clock every part reads the time on and arms its timers with.
  std::shared_ptr<base::Clock> clock = base::Clock::System();
  // One context for every service-wide task; cancelled on every way out.
  std::shared_ptr<base::Context> ctx = base::Context::Make();
  // The loops every stream and connection runs on, and the pools for
  // blocking work: the blocking one, the file area's, and the database's
  // two lanes (its routes, their streamed answers, the uptime's reads and
  // the heartbeat on the storage pool; the hourly retention and the log
  // clears on the long-storage one).
  ffrule::runtime::Runtime rt{0, 0, ffrule::runtime::Runtime::kStreamPace, clock};
  // The one queue of every stream's output lines, drained by the log
  // receiver; the engine and the process table the streams live in.
  std::shared_ptr<ffrule::fflog::LogRecordChannel> log_channel =
      std::make_shared<ffrule::fflog::LogRecordChannel>();
  // The profile list, the main application and the alternative ones.
  std::shared_ptr<ffrule::ffprofile::ProfileStore> profiles =
      std::make_shared<ffrule::ffprofile::ProfileStore>();
  // The custom triggers, filled from the configuration before any stream.
  std::shared_ptr<ffrule::triggers::TriggerRegistry> triggers =
      std::make_shared<ffrule::triggers::TriggerRegistry>();
  // The automatic UDP ports; its record is installed once the configuration
  // is read.
  std::shared_ptr<ffrule::autoinput::PortPool> ports =
      std::make_shared<ffrule::autoinput::PortPool>();
  std::shared_ptr<ffrule::ffprocess::Engine> engine = ffrule::ffprocess::Engine::Make(
      rt, log_channel, {}, profiles, triggers, ports, nullptr, clock);
  std::unique_ptr<ffrule::storage::ProcessTable> table =
      std::make_unique<ffrule::storage::ProcessTable>(engine);
  // The child servers, empty until the configured ones are loaded; streams
  // placed on a child start and stop through it from the first one on.
  std::shared_ptr<morvo_claster::Registry> registry = [this] {
    auto r = morvo_claster::Registry::Make({ServeLoops(rt), {}});
    engine->remote.Set(r);
    return r;
  }();
  config::ConfigStore store;
  // What the request checks compare against, kept current by every save.
  config::Credentials checks;
  // What every producer pushes to: it hands each message to the connected
  // clients.
  socket_mgmt::PushQueue push;
  std::unique_ptr<database::Database> db;
  std::unique_ptr<models::logs::LogReceiver> receiver;
  // The file area and its temporary download links.
  models::files::FileArea files{rt.Files()};
  models::files::TmpLinks links{{}, clock};
  std::unique_ptr<services::Services> services;
  std::shared_ptr<models::cluster::Cluster> cluster;
  std::unique_ptr<models::system::ChildServers> children;
  std::unique_ptr<models::system::SystemState> system;
  std::unique_ptr<transport::socket::Hub> hub;
  std::unique_ptr<transport::Router> router;
  std::unique_ptr<transport::Server> server;
  // The loop the service-wide tasks and the listener run on.
  boost::asio::io_context& io = rt.ServeLoop(0);
  // What the configuration names for the later steps: the listen address
  // and the database file.
  std::string listen, db_path;

  // The steps of start-up, in the order App::Start takes them. A step that
  // fails has logged why; its error ends start-up, and the destructor ends
  // what the earlier steps started.
  base::Error LoadConfiguration(const std::string& path);
  base::Error OpenStorage();
  void MakeServices();
  base::Error LoadStreams();
  void StartChildServers();
  void StartBackgroundTasks();
  void MakeRouter();
  // Serves until a stop signal in `stop_signals` comes (then ends the
  // service in order) or the listener fails.
  base::Error Serve(const sigset_t& stop_signals);

  // Ends the service in the order its parts depend on each other; later
  // calls do nothing.
  void End() {
    if (ended) return;
    ended = true;
    if (server) server->Close();
    // Every child is stopped (SIGTERM, SIGKILL after the stop wait) and its
    // run's end published after its last line, while the receiver still
    // takes them. A child's pipes may stay open for the pipe grace after it
    // exited; beyond that only a loaded host's slack is waited for (a run
    // whose end came later lost its end event and report), and the wait
    // ends as soon as every run has ended.
    const auto& t = engine->timings;
    auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(t.StopWait + t.PipeGrace) +
                 std::chrono::seconds(10);
    if (table && !table->CloseAll(bound)) {
      log::Warn("Some processes did not end in time");
    }
    // The links merge into the table: they end before it.
    if (cluster) cluster->Stop();
    // The receiver stores what it still holds and ends; the other
    // service-wide tasks end with it.
    ctx->Cancel();
    if (receiver) receiver->Join();
    table.reset();
    // The loop threads are joined, and the pools once their database and
    // file work is done, so that nothing runs during the exit; then the
    // database is closed (nothing uses it any more).
    rt.Stop();
    db.reset();
  }
  ~Parts() { End(); }

 private:
  bool ended = false;
};

// The limit of open descriptors is raised to what the system allows: each
// running stream holds three (two pipes and its pidfd) and each connection
// one, so the usual soft limit of 1024 would end at a few hundred streams.
void RaiseDescriptorLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  rlim_t was = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::Warn("Cannot raise the limit of open files",
              {{"limit", static_cast<uint64_t>(was)}, {"error", std::strerror(errno)}});
  }
}

// SIGTERM (how systemd stops a service), SIGINT, SIGHUP (the terminal of
// a foreground run closed) and SIGQUIT end the service in order: any of
// them by default would end it at once and leave its children running.
// They are blocked in every thread, which inherits the mask from the one
// that starts it, and taken by the main thread alone (sigwait); the
// children get an empty mask and default dispositions at their start.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

// One instance per configuration: a lock on a file beside it, which no save
// replaces, taken before anything touches the database, a child or a child
// server. A second instance ends here, having changed nothing. A missing
// configuration is left to its own error.
base::Result<std::unique_ptr<base::InstanceLock>> LockConfiguration(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {nullptr, {}};
  return base::InstanceLock::Take(path + ".lock");
}

// The child servers as the uptime and state-log routes ask for them.
class RegistryChildren : public models::system::ChildServers {
 public:
  explicit RegistryChildren(std::shared_ptr<morvo_claster::Registry> registry)
      : registry_(std::move(registry)) {}
  void GetNestedServersUptimes(
      std::function<void(std::vector<models::system::UptimePercet>)> done) override {
    registry_->GetNestedServersUptimes(std::move(done));
  }
  void GetServerStateLog(
      int64_t server_id, int page, int per_page,
      std::function<void(base::Result<models::system::ServerStateLogPage>)> done) override {
    registry_->GetServerStateLog(server_id, page, per_page, std::move(done));
  }

 private:
  const std::shared_ptr<morvo_claster::Registry> registry_;
};

void TuneAllocator() {
#ifdef __GLIBC__
  // Also the highest threshold a 32-bit glibc accepts (it refuses more).
  mallopt(M_MMAP_THRESHOLD, 512 << 10);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

// The configuration. Its secrets go to the request checks now and on every
// save.
base::Error Parts::LoadConfiguration(const std::string& path) {
  log::Debug("Checking config file");
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) {
    log::Error("Config file not found");
    return base::Error::New("config file not found");
  }
  log::Info("Loading config file");
  if (auto err = store.LoadConfig(path, *profiles)) {
    log::Error("Error loading config file");
    return err;
  }
  auto cfg = store.Lock();
  checks.Set(services::CheckSecretsOf(*cfg));
  listen = cfg->listen;
  db_path = cfg->db_path;

  // The port pool shares the configuration's record when there is one.
  log::Debug("Setting autoinput");
  ports->Install(cfg->auto_input ? cfg->auto_input
                                 : std::make_shared<ffrule::autoinput::AutoInput>());

  // The main application, as configured (even when empty).
  log::Debug("Setting application");
  log::Debug("application: ", {{"application", cfg->application}});
  profiles->SetMainApplication(cfg->application);
  return {};
}

// The database and the log receiver, before any stream can publish.
base::Error Parts::OpenStorage() {
  // The database logs its own failures; start-up goes on.
  log::Debug("Starting database");
  db = database::Database::Start(db_path);

  log::Debug("Init process logs (from db)");
  receiver = std::make_unique<models::logs::LogReceiver>(log_channel, *db, push, *table,
                                                         models::logs::Timings{}, clock);
  if (auto err = receiver->Start(ctx)) {
    log::Error("Error init process logs");
    return err;
  }
  return {};
}

// The services, what they ask about child servers, and the file area.
void Parts::MakeServices() {
  services = std::make_unique<services::Services>(*table, store, *db, push, checks, clock);
  // What the stream services and the full save ask about child servers.
  cluster = std::make_shared<models::cluster::Cluster>(registry, *table, log_channel, push,
                                                       *services, ServeLoops(rt),
                                                       models::cluster::LinkTimings{}, clock);
  services->SetServerRegistry(cluster);

  // The file area: the folder a listing first shows and the sandbox root.
  std::string directory, working_directory;
  {
    auto cfg = store.Lock();
    directory = cfg->directory;
    working_directory = cfg->working_directory;
  }
  log::Debug("directory: ", {{"directory", directory}});
  files.SetDirectory(directory);
  log::Debug("working_directory: ", {{"working_directory", working_directory}});
  files.SetWorkingDirectory(working_directory);
  // The named upload temporaries a crashed run left, removed on the area's
  // own threads: the search may walk a slow network mount.
  files.Run([this] { files.RemoveStaleUploads(); });
  // Expired download tokens are swept every 300 s until the service ends.
  links.InitTmpLinks(io, ctx);
}

// The custom triggers and the configured streams.
base::Error Parts::LoadStreams() {
  // Sessions the previous run left open are closed before any stream of
  // this run starts, so a fresh start event is never taken for an old one.
  log::Debug("Close old sessions");
  if (auto err = models::stream_evenst::CloseOldSessions(*db, ConfiguredStreamIds(store))) {
    log::Error("Error close old sessions", {{"error", err}});
  }

  // The custom triggers, before any stream attaches them. From here on
  // every save writes the registry back.
  log::Debug("Load triggers from config");
  if (auto err = services->LoadTriggers()) {
    log::Error("Error load triggers from config", {{"error", err}});
    return err;
  }

  // The configured streams (staggered) and the 500-ms stream list push.
  log::Debug("Load process from config");
  if (auto err = services->LoadProcess(io, ctx)) {
    log::Error("Error load process from config");
    return err;
  }
  return {};
}

// The child servers: one live link each and the 2-s status push. Streams
// placed on a child that started before this failed with "server not
// found"; the link starts them when it comes up.
void Parts::StartChildServers() {
  log::Debug("Load servers from config");
  std::optional<morvo_claster::MorvoCluster> servers;
  {
    auto cfg = store.Lock();
    if (!cfg->servers.is_null()) {
      servers.emplace();
      // Read whole when the file was loaded.
      (void)morvo_claster::MorvoCluster::FromJson(cfg->servers, *servers);
    }
  }
  cluster->LoadCluster(ctx, io, std::move(servers));

  // The ports reserved by the loaded streams.
  ports->PrintUsedPorts();
}

// Retention, the pushes, the heartbeat and what the system routes report.
void Parts::StartBackgroundTasks() {
  // Hourly retention.
  log::Debug("Start cron jobs");
  cron::StartJobs(io, rt.LongStorage(), ctx, store, *db, cron::kRetentionPeriod, clock);

  // The WebSocket clients' hub (pushes reach the clients from the end of
  // the run no more), the 2-s state push (what a parent following this
  // instance sees) and the alive heartbeat.
  log::Debug("Start socket sender");
  hub = std::make_unique<transport::socket::Hub>(push);
  ctx->OnCancel([hub = hub.get()] { hub->Stop(); });
  models::system::SendState(push, io, rt.Blocking(), ctx, models::system::kStatePeriod, clock);
  models::system::SetAlliveWhileRunning(*db, io, rt.Storage(), ctx, models::system::kAlivePeriod,
                                        clock);

  // What the system routes report: this instance's uptime from its own log
  // with its Online children's nested, and a fresh sample of the host.
  children = std::make_unique<RegistryChildren>(registry);
  system = std::make_unique<models::system::SystemState>(
      *db, children.get(),
      [this](std::function<void()> work) { boost::asio::post(rt.Storage(), std::move(work)); },
      []() -> base::Result<std::string> {
        auto [m, err] = morvo_claster::morvo_servers::CollectSystemMetrics();
        if (err) return {{}, err};
        return {base::ToJson(m), {}};
      });
}

// The router: every path no route takes gets the web UI.
void Parts::MakeRouter() {
  log::Debug("Set handlers");
  transport::HandlerOptions ho;
  ho.system = system.get();
  ho.not_found = [](const transport::Request& req, transport::Response& res) {
    ui::UiResponse r = ui::Handler(req.path);
    res.status = r.status;
    if (r.content_type) res.SetHeader("Content-Type", *r.content_type);
    res.body.assign(r.body);
  };
  ho.cluster = cluster.get();
  ho.files = &files;
  ho.links = &links;
  ho.long_storage = [this](std::function<void()> work) {
    boost::asio::post(rt.LongStorage(), std::move(work));
  };
  router = transport::SetHandlers(*services, checks, *hub, std::move(ho));
}

base::Error Parts::Serve(const sigset_t& stop_signals) {
  log::Info("Listen (web and API)", {{"port", listen}});
  auto [addr, aerr] = SplitListen(listen);
  base::Error err = aerr;
  if (!err) {
    // Connections are spread over the serving loops; slow routes run on the pool.
    server = std::make_unique<transport::Server>(
        io, [&rt = rt]() -> boost::asio::io_context& { return rt.NextServeLoop(); }, rt.Blocking(),
        *router, transport::ServerOptions{}, &rt.Storage());
    err = server->Listen(addr.first, addr.second);
    if (!err) {
      // Serve until a stop signal comes.
      int sig = 0;
      while (sigwait(&stop_signals, &sig) != 0) {
      }
      log::Info("Stop server", {{"signal", std::string(::strsignal(sig))}});
      End();
      log::Info("Server stopped");
      return {};
    }
  }
  log::Error("Error listen and serve");
  return err;
}

}  // namespace

base::Error App::Start() {
  // Before any thread starts, so that every thread inherits the mask.
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Short-lived buffers up to half a MiB (a status list of a thousand
  // streams is about 140 KB, a second's log push of a thousand lines less)
  // come from the heap: as fresh mappings each would cost a page fault per
  // page on every request. The 1 MiB pieces of an overlong line are mapped
  // and given back as soon as they are stored: kept in the threads' heaps,
  // one such line left over 15 MiB behind for good.
  TuneAllocator();

  // The console log first, so that everything below is visible.
  initLogger(debug_);
  LogAbout();
  log::Info("Start server");
  RaiseDescriptorLimit();

  auto [lock, lock_err] = LockConfiguration(path_);
  if (lock_err) return lock_err;

  // The shared context, the loops, the engine and the process table; then
  // each step in turn, until one fails or the service has ended.
  Parts p;
  // The console log's time stamps come from the service's clock.
  log::SetClock([clock = p.clock] { return base::Time::Now(*clock); });
  if (auto err = p.LoadConfiguration(path_)) return err;
  if (auto err = p.OpenStorage()) return err;
  p.MakeServices();
  if (auto err = p.LoadStreams()) return err;
  p.StartChildServers();
  p.StartBackgroundTasks();
  p.MakeRouter();
  return p.Serve(stop_signals);
}

base::Error start(const std::string& config_path, bool debug) {
  App a(config_path, debug);
  return a.Start();
}

}  // namespace app
