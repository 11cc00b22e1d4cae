// The settings view: the one record through which the web UI reads and
// changes the system's settings, built from the configuration and the live
// components and applied back field by field (services/settings.h). A plain
// value; copy freely between threads.
#pragma once
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/client_interfaces/client_interfaces.h"
#include "config/config.h"
#include "ffrule/autoinput/autoinput.h"
#include "ffrule/ffprofile/ffaplications/ffaplications.h"

namespace config {

struct UserSettedConfig {
  int64_t log_clear_time = 0;
  std::string main_application;
  // A bare list (the file keeps it under "apl"); none when not given.
  std::optional<std::vector<ffrule::ffprofile::ffaplications::Application>>
      alternative_applications;
  std::optional<client_interfaces::ClientInterfaces> client_interfaces;
  std::nullptr_t dashboard = nullptr;  // always written as null and never read
  std::string api_key;
  // A copy of the port range (reserved ports are not part of the view).
  std::optional<ffrule::autoinput::AutoInput> auto_input;
  std::optional<ConfigBackup> config_backup;
  std::string version;
  bool directory_show = false;
  int64_t start_delay = 0;
  int64_t restart_limit = 0;

  // The twelve keys in their order; the signing key is never part of it.
  void WriteJson(base::JsonWriter& w) const;
  // Absent keys leave zero values and absent or null parts stay none; a
  // value of the wrong type is the decoder's error.
  static base::Error FromJson(const boost::json::value& v, UserSettedConfig& out);
};

}  // namespace config
