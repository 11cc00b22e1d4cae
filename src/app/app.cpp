#include "app/app.h"

#include <fmt/format.h>
#include <unistd.h>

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
#include "ffrule/ffprocess/procdesc.h"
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
#include "transport/middleware/jwt.h"
#include "transport/middleware/middleware.h"
#include "transport/rest/rest.h"
#include "transport/server.h"
#include "transport/socket/push.h"
#include "transport/socket/socket.h"
#include "transport/transport.h"
#include "ui/ui.h"

namespace app {

namespace log = base::log;

void initLogger(bool debug) {
  loghandler::Options o{debug ? -4 : 0, loghandler::ColorWanted(STDOUT_FILENO)};
  log::SetHandler(std::make_shared<loghandler::PrettyHandler>(loghandler::FdWriter(STDOUT_FILENO), o));
}

void LogAbout() { log::Info(help::GetAbout().String()); }

base::Result<std::pair<std::string, uint16_t>> SplitListen(const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return {{}, base::Errorf("listen tcp: address {}: missing port in address", listen)};
  std::string host = listen.substr(0, colon);
  std::string port_text = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535) {
    return {{}, base::Errorf("listen tcp: address {}: invalid port", listen)};
  }
  if (host.empty()) host = "0.0.0.0";
  return {{host, static_cast<uint16_t>(port)}, {}};
}

namespace {

// The configured stream ids, in list order.
std::vector<int64_t> ConfiguredStreamIds() {
  std::vector<int64_t> ids;
  std::lock_guard lock(config::ConfigMutex());
  const auto& process = config::Get().process;
  if (!process.is_array()) return ids;
  for (const auto& v : process.as_array()) {
    if (!v.is_object()) continue;
    if (const auto* id = base::FindKey(v.as_object(), "id"); id && id->is_int64()) {
      ids.push_back(id->as_int64());
    }
  }
  return ids;
}

template <typename T>
std::string ListJson(const std::vector<T>& list) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginArray();
  for (const auto& x : list) x.WriteJson(w);
  w.EndArray();
  return out;
}

}  // namespace

base::Error App::Start() {
  // 1. The console log first, so that everything below is visible.
  initLogger(debug_);
  LogAbout();
  log::Info("Start server");

  // 2. One context for every service-wide task; cancelled on every way out.
  auto ctx = base::Context::Make();
  struct CancelOnExit {
    std::shared_ptr<base::Context> c;
    ~CancelOnExit() {
      c->Cancel();
      models::logs::JoinReceiver();
      // The process ends right after: the loop threads are joined so that
      // nothing runs during the exit.
      ffrule::runtime::Runtime::Stop();
    }
  } cancel_on_exit{ctx};

  // 3-4. The configuration. Its secrets go to the request checks on every save.
  log::Debug("Checking config file");
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec) && !ec) {
    log::Error("Config file not found");
    return base::Error::New("config file not found");
  }
  config::SetHooks({[](const std::string& api_key, const std::string& signing_key, bool dir_show) {
                      transport::middleware::SetCurrentAPIKey(api_key);
                      transport::middleware::SetTokenSigningKey(signing_key);
                      transport::middleware::SetCurrentDirectoryShow(dir_show);
                    },
                    [](int64_t limit) { ffrule::storage::SetDefaultRestartLimit(static_cast<int>(limit)); },
                    {}});
  log::Info("Loading config file");
  if (auto err = config::LoadConfig(path_)) {
    log::Error("Error loading config file");
    return err;
  }
  std::string listen, db_path;
  {
    std::lock_guard lock(config::ConfigMutex());
    auto& cfg = config::Get();
    listen = cfg.listen;
    db_path = cfg.db_path;
    transport::rest::SetLoginCredentials(cfg.user, cfg.password);

    // 5. The port pool shares the configuration's record when there is one.
    log::Debug("Setting autoinput");
    ffrule::autoinput::SetPool(cfg.auto_input ? cfg.auto_input
                                              : std::make_shared<ffrule::autoinput::AutoInput>());

    // 6. The main application, as configured (even when empty).
    log::Debug("Setting application");
    log::Debug("application: ", {{"application", cfg.application}});
    ffrule::ffprofile::SetMainApplication(cfg.application);
  }

  // 7. The database logs its own failures; start-up goes on.
  log::Debug("Starting database");
  database::Start(db_path);

  ffrule::runtime::Runtime::Start();
  auto& io = ffrule::runtime::Runtime::Io();

  // 8. The log receiver, before any stream can publish.
  log::Debug("Init process logs (from db)");
  models::logs::SetPush([](std::vector<ffrule::fflog::LogRecord> batch) {
    transport::socket::SocketData d;
    d.Log = ListJson(batch);
    (void)d.SendToSocket();
  });
  if (auto err = models::logs::InitLogs(ctx)) {
    log::Error("Error init process logs");
    return err;
  }

  // Sessions the previous run left open are closed before any stream of
  // this run starts, so a fresh start event is never taken for an old one.
  log::Debug("Close old sessions");
  if (auto err = models::stream_evenst::CloseOldSessions(ConfiguredStreamIds())) {
    log::Error("Error close old sessions", {{"error", err}});
  }

  // 11. The custom triggers, before any stream attaches them. From here on
  // every save writes the registry back.
  log::Debug("Load triggers from config");
  {
    std::lock_guard lock(config::ConfigMutex());
    const auto& stored = config::Get().triggers;
    if (stored.is_array()) {
      for (const auto& v : stored.as_array()) {
        auto t = std::make_shared<ffrule::triggers::CustomTrigger>();
        if (auto err = ffrule::triggers::CustomTrigger::FromJson(v, *t)) {
          log::Error("Error load triggers from config", {{"error", err}});
          return err;
        }
        ffrule::triggers::AddCustomTrigger(t);
      }
    }
  }
  config::AddRefresh([](config::Config& cfg) {
    std::string out;
    base::JsonWriter w(out);
    w.BeginArray();
    for (const auto& t : ffrule::triggers::ListCustomTriggers()) t->WriteJson(w);
    w.EndArray();
    cfg.triggers = base::ParseJson(out).value;
  });

  // 12. The configured streams (staggered) and the 500-ms stream list push.
  log::Debug("Load process from config");
  services::SetListPush([](std::string list) {
    transport::socket::SocketData d;
    d.DP = std::move(list);
    (void)d.SendToSocket();
  });
  if (auto err = services::LoadProcess(io, ctx)) {
    log::Error("Error load process from config");
    return err;
  }

  // 15. The ports reserved by the loaded streams.
  ffrule::autoinput::PrintUsedPorts();

  // 16. Hourly retention.
  log::Debug("Start cron jobs");
  cron::StartJobs(io, ffrule::runtime::Runtime::Blocking(), ctx);

  // 17. The push sender and the alive heartbeat.
  log::Debug("Start socket sender");
  transport::socket::StartSendLoop(io);
  ctx->OnCancel([] { transport::socket::StopSendLoop(); });
  models::system::SetAlliveWhileRunning(io, ffrule::runtime::Runtime::Blocking(), ctx);

  // 18. The router: every path no route takes gets the web UI.
  log::Debug("Set handlers");
  transport::HandlerOptions ho;
  ho.not_found = [](const transport::Request& req, transport::Response& res) {
    ui::UiResponse r = ui::Handler(req.path);
    res.status = r.status;
    if (r.content_type) res.SetHeader("Content-Type", *r.content_type);
    res.body.assign(r.body);
  };
  auto router = transport::SetHandlers(std::move(ho));

  // 19-20. Serve until the listener fails.
  log::Info("Listen (web and API)", {{"port", listen}});
  auto [addr, aerr] = SplitListen(listen);
  base::Error err = aerr;
  if (!err) {
    // Every connection on the one loop for now; slow routes on the pool.
    transport::Server server(
        io, [&io]() -> boost::asio::io_context& { return io; },
        ffrule::runtime::Runtime::Blocking(), *router);
    err = server.Listen(addr.first, addr.second);
    if (!err) {
      while (!ctx->WaitFor(std::chrono::hours(24))) {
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
