#include "config/settings.h"

#include <boost/json.hpp>

namespace config {

namespace ffaplications = ffrule::ffprofile::ffaplications;

void UserSettedConfig::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("log_clear_time", log_clear_time);
  w.Field("main_application", main_application);
  w.Key("alternative_applications");
  if (alternative_applications) {
    w.BeginArray();
    for (const auto& a : *alternative_applications) a.WriteJson(w);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("client_interfaces");
  client_interfaces ? client_interfaces->WriteJson(w) : w.Null();
  w.Key("dashboard");
  w.Null();
  w.Field("api_key", api_key);
  w.Key("auto_input");
  auto_input ? auto_input->WriteJson(w) : w.Null();
  w.Key("config_backup");
  config_backup ? config_backup->WriteJson(w) : w.Null();
  w.Field("version", version);
  w.Field("directory_show", directory_show);
  w.Field("start_delay", start_delay);
  w.Field("restart_limit", restart_limit);
  w.EndObject();
}

base::Error UserSettedConfig::FromJson(const boost::json::value& v, UserSettedConfig& out) {
  out = UserSettedConfig{};
  if (!v.is_object()) return base::JsonTypeError(v, "settings", "UserSettedConfig");
  base::JsonReader r(v.as_object());
  for (auto [key, field] : {std::pair{"log_clear_time", &out.log_clear_time},
                            {"start_delay", &out.start_delay},
                            {"restart_limit", &out.restart_limit}}) {
    if (auto e = r.Get(key, *field)) return e;
  }
  for (auto [key, field] : {std::pair{"main_application", &out.main_application},
                            {"api_key", &out.api_key},
                            {"version", &out.version}}) {
    if (auto e = r.Get(key, *field)) return e;
  }
  if (auto e = r.Get("directory_show", out.directory_show)) return e;
  if (const auto* a = r.Find("alternative_applications"); a && !a->is_null()) {
    std::vector<ffaplications::Application> list;
    if (auto e = ffaplications::FromJson(*a, list)) return e;
    out.alternative_applications = std::move(list);
  }
  if (const auto* c = r.Find("client_interfaces"); c && !c->is_null()) {
    client_interfaces::ClientInterfaces ci;
    if (auto e = client_interfaces::ClientInterfaces::FromJson(*c, ci)) return e;
    out.client_interfaces = std::move(ci);
  }
  if (const auto* a = r.Find("auto_input"); a && !a->is_null()) {
    ffrule::autoinput::AutoInput ai;
    if (auto e = ffrule::autoinput::AutoInput::FromJson(*a, ai)) return e;
    out.auto_input = std::move(ai);
  }
  if (const auto* b = r.Find("config_backup"); b && !b->is_null()) {
    ConfigBackup cb;
    if (auto e = ConfigBackup::FromJson(*b, cb)) return e;
    out.config_backup = std::move(cb);
  }
  return {};
}

}  // namespace config
