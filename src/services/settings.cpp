#include "services/settings.h"

#include <memory>

#include "base/log.h"
#include "ffrule/autoinput/autoinput.h"
#include "help/help.h"
#include "services/services.h"

namespace services {

namespace client_interfaces = config::client_interfaces;
using ffrule::autoinput::AutoInput;

namespace {

// The ports the automatic range may hand out.
constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

// The configuration's preferences, made when an older file had none.
client_interfaces::ClientInterfaces& Interfaces(config::Config& cfg) {
  if (!cfg.interfaces) cfg.interfaces.emplace();
  return *cfg.interfaces;
}

// Runs `change` on the preferences with every part present, and saves.
template <typename F>
base::Error ChangePreferences(Services& s, F change) {
  auto cfg = s.Store().Lock();
  auto& ci = Interfaces(*cfg);
  ci.CheckInterfaceConfig();
  change(ci);
  return s.SaveConfigLocked(cfg);
}

}  // namespace

config::UserSettedConfig GetUserConfig(Services& s) {
  config::UserSettedConfig u;
  auto cfg = s.Store().Lock();
  u.log_clear_time = cfg->log_clear_time;
  u.main_application = cfg->application;
  u.alternative_applications = s.Profiles().Applications().GetAplications().Apl;
  u.client_interfaces = cfg->interfaces;
  u.api_key = cfg->api_key;
  if (cfg->auto_input) {
    // The pool changes its record under its own mutex.
    u.auto_input = s.Ports().Settings();
  }
  u.config_backup = cfg->config_backup;
  u.version = help::GetAbout().version;
  u.directory_show = cfg->directory_show;
  u.start_delay = cfg->start_delay;
  u.restart_limit = cfg->restart_limit;
  return u;
}

base::Error SetUserConfig(Services& s, const config::UserSettedConfig& u) {
  // A refused request changes nothing, so the range is checked first.
  if (u.auto_input && u.auto_input->EndedPort < u.auto_input->StartedPort) {
    return base::Error::New("started port must be less than ended port");
  }
  // A port outside the range would reach a stream's command as it is.
  if (u.auto_input &&
      (u.auto_input->StartedPort < kMinPort || u.auto_input->EndedPort > kMaxPort)) {
    return base::Error::New("ports must be between 1 and 65535");
  }
  // A NUL would cut the path of the program a command runs.
  if (u.main_application.find('\0') != std::string::npos) {
    return base::Error::New("main_application must not contain a NUL byte");
  }
  if (u.alternative_applications) {
    for (const auto& a : *u.alternative_applications) {
      if (a.Path.find('\0') != std::string::npos)
        return base::Error::New("alternative_applications must not contain a NUL byte");
    }
  }
  auto cfg = s.Store().Lock();

  // 1. The stream table's preferences and the locale; the others stay.
  if (u.client_interfaces) {
    auto& ci = Interfaces(*cfg);
    ci.sort_stream_table = u.client_interfaces->sort_stream_table;
    ci.stream_table = u.client_interfaces->stream_table;
    ci.datetime_locale = u.client_interfaces->datetime_locale.empty()
                             ? client_interfaces::DatetimeLocale("auto")
                             : u.client_interfaces->datetime_locale;
  }

  // 2. Used from the next start of the program.
  if (!u.main_application.empty()) cfg->application = u.main_application;

  // 3. The pool's own record takes the new range, so the ports it has
  // reserved stay reserved; the configuration shares that record.
  if (u.auto_input) {
    cfg->auto_input = s.Ports().SetRange(u.auto_input->StartedPort, u.auto_input->EndedPort,
                                         u.auto_input->InterfaceIP, cfg->auto_input);
  }

  // 4. Profiles whose application vanished fall back to the main one; their
  // streams run again with it.
  if (u.alternative_applications) {
    auto [detached, apps] = s.Profiles().UpdateAlterApp(*u.alternative_applications);
    cfg->alternative_applications = std::move(apps);
    for (int64_t profile : detached) {
      for (int64_t id : s.Table().StopProcessByProfile(profile)) s.Table().StartProcess(id);
    }
  }

  // 5.
  if (u.config_backup) cfg->config_backup = u.config_backup;

  // 6. Taken as given, even when left out of the request.
  cfg->api_key = u.api_key;
  cfg->log_clear_time = u.log_clear_time;
  cfg->directory_show = u.directory_show;
  cfg->start_delay = u.start_delay;
  cfg->restart_limit = u.restart_limit;

  // 7.
  return s.SaveConfigLocked(cfg);
}

base::Error RegenerateAPIKey(Services& s) {
  auto cfg = s.Store().Lock();
  cfg->api_key = config::generateRandomAPIKey();
  base::Error err = s.SaveConfigLocked(cfg);
  base::log::Info("API key regenerated");
  return err;
}

base::Error SetStreamTable(Services& s, const client_interfaces::ClientInterfaces* ci) {
  if (!ci) return base::Error::New("client interfaces cannot be nil");
  auto cfg = s.Store().Lock();
  auto& mine = Interfaces(*cfg);
  mine.stream_table = ci->stream_table;
  mine.sort_stream_table = ci->sort_stream_table;
  return s.SaveConfigLocked(cfg);
}

base::Error HideGoToDashboardLabel(Services& s) {
  return ChangePreferences(s, [](client_interfaces::ClientInterfaces& ci) {
    ci.dashboard->go_to_dashboard_show = false;
  });
}

base::Error ToggleVisualEditor(Services& s) {
  return ChangePreferences(s, [](client_interfaces::ClientInterfaces& ci) {
    ci.profiles_editor->show_visual_editor = !ci.profiles_editor->show_visual_editor;
  });
}

base::Error SetProfileEditorHeight(Services& s, int64_t height) {
  return ChangePreferences(s, [height](client_interfaces::ClientInterfaces& ci) {
    ci.profiles_editor->editor_height = height;
  });
}

}  // namespace services
