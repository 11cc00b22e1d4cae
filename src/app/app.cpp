#include "app/app.h"

#include <fmt/format.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <boost/json.hpp>
#include <charconv>
#include <filesystem>
#include <memory>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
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
#include "models/logs/logs.h"
#include "models/stream_evenst/stream_evenst.h"
#include "models/system/system.h"
#include "services/services.h"
#include "socket_mgmt/socket_mgmt.h"
#include "transport/middleware/credentials.h"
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
  // One context for every service-wide task; cancelled on every way out.
  std::shared_ptr<base::Context> ctx = base::Context::Make();
  // The loops every stream and connection runs on, and the pool for
  // blocking work.
  ffrule::runtime::Runtime rt;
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
  std::shared_ptr<ffrule::ffprocess::Engine> engine =
      ffrule::ffprocess::Engine::Make(rt, log_channel, {}, profiles, triggers, ports);
  std::unique_ptr<ffrule::storage::ProcessTable> table =
      std::make_unique<ffrule::storage::ProcessTable>(engine);
  config::ConfigStore store;
  // What the request checks compare against, kept current by every save.
  transport::middleware::Credentials checks;
  // The one queue of WebSocket pushes, shared by every producer.
  socket_mgmt::PushQueue push;
  std::unique_ptr<database::Database> db;
  std::unique_ptr<models::logs::LogReceiver> receiver;
  std::unique_ptr<services::Services> services;
  std::unique_ptr<transport::socket::Hub> hub;
  std::unique_ptr<transport::Router> router;
  std::unique_ptr<transport::Server> server;

  ~Parts() {
    ctx->Cancel();
    if (server) server->Close();
    // The receiver reads the table: it ends first.
    if (receiver) receiver->Join();
    table.reset();
    // The process ends right after: the loop threads are joined so that
    // nothing runs during the exit.
    rt.Stop();
  }
};

void TuneAllocator() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 2 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

}  // namespace

base::Error App::Start() {
  // Big short-lived buffers (a status list of a thousand streams, a second's
  // log push) come from the heap: as fresh mappings each would cost a page
  // fault per page on every request.
  TuneAllocator();

  // The console log first, so that everything below is visible.
  initLogger(debug_);
  LogAbout();
  log::Info("Start server");

  // The shared context, the loops, the engine and the process table.
  Parts p;
  auto& io = p.rt.ServeLoop(0);

  // The configuration. Its secrets go to the request checks now and on
  // every save.
  log::Debug("Checking config file");
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec) && !ec) {
    log::Error("Config file not found");
    return base::Error::New("config file not found");
  }
  log::Info("Loading config file");
  if (auto err = p.store.LoadConfig(path_, *p.profiles)) {
    log::Error("Error loading config file");
    return err;
  }
  std::string listen, db_path;
  {
    auto cfg = p.store.Lock();
    p.checks.Set(services::CheckSecretsOf(*cfg));
    listen = cfg->listen;
    db_path = cfg->db_path;

    // The port pool shares the configuration's record when there is one.
    log::Debug("Setting autoinput");
    p.ports->Install(cfg->auto_input ? cfg->auto_input
                                     : std::make_shared<ffrule::autoinput::AutoInput>());

    // The main application, as configured (even when empty).
    log::Debug("Setting application");
    log::Debug("application: ", {{"application", cfg->application}});
    p.profiles->SetMainApplication(cfg->application);
  }

  // The database logs its own failures; start-up goes on.
  log::Debug("Starting database");
  p.db = database::Database::Start(db_path);

  // The log receiver, before any stream can publish.
  log::Debug("Init process logs (from db)");
  p.receiver = std::make_unique<models::logs::LogReceiver>(p.log_channel, *p.db, p.push, *p.table);
  if (auto err = p.receiver->Start(p.ctx)) {
    log::Error("Error init process logs");
    return err;
  }
  p.services = std::make_unique<services::Services>(*p.table, p.store, *p.db, p.push, p.checks);

  // Sessions the previous run left open are closed before any stream of
  // this run starts, so a fresh start event is never taken for an old one.
  log::Debug("Close old sessions");
  if (auto err = models::stream_evenst::CloseOldSessions(*p.db, ConfiguredStreamIds(p.store))) {
    log::Error("Error close old sessions", {{"error", err}});
  }

  // The custom triggers, before any stream attaches them. From here on
  // every save writes the registry back.
  log::Debug("Load triggers from config");
  if (auto err = p.services->LoadTriggers()) {
    log::Error("Error load triggers from config", {{"error", err}});
    return err;
  }

  // The configured streams (staggered) and the 500-ms stream list push.
  log::Debug("Load process from config");
  if (auto err = p.services->LoadProcess(io, p.ctx)) {
    log::Error("Error load process from config");
    return err;
  }

  // The ports reserved by the loaded streams.
  p.ports->PrintUsedPorts();

  // Hourly retention.
  log::Debug("Start cron jobs");
  cron::StartJobs(io, p.rt.Blocking(), p.ctx, p.store, *p.db);

  // The push sender and the alive heartbeat.
  log::Debug("Start socket sender");
  p.hub = std::make_unique<transport::socket::Hub>(p.push);
  p.hub->StartSendLoop(io);
  p.ctx->OnCancel([hub = p.hub.get()] { hub->StopSendLoop(); });
  models::system::SetAlliveWhileRunning(*p.db, io, p.rt.Blocking(), p.ctx);

  // The router: every path no route takes gets the web UI.
  log::Debug("Set handlers");
  transport::HandlerOptions ho;
  ho.not_found = [](const transport::Request& req, transport::Response& res) {
    ui::UiResponse r = ui::Handler(req.path);
    res.status = r.status;
    if (r.content_type) res.SetHeader("Content-Type", *r.content_type);
    res.body.assign(r.body);
  };
  p.router = transport::SetHandlers(*p.services, p.checks, *p.hub, std::move(ho));

  // Serve until the listener fails.
  log::Info("Listen (web and API)", {{"port", listen}});
  auto [addr, aerr] = SplitListen(listen);
  base::Error err = aerr;
  if (!err) {
    // Connections are spread over the serving loops; slow routes run on the pool.
    p.server = std::make_unique<transport::Server>(
        io, [&rt = p.rt]() -> boost::asio::io_context& { return rt.NextServeLoop(); },
        p.rt.Blocking(), *p.router);
    err = p.server->Listen(addr.first, addr.second);
    if (!err) {
      while (!p.ctx->WaitFor(std::chrono::hours(24))) {
      }
    }
  }
  log::Error("Error listen and serve");
  return err;
}

base::Error start(const std::string& config_path, bool debug) {
  App a(config_path, debug);
  return a.Start();
}

}  // namespace app
