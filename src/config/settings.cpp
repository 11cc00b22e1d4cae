/*
 * Ties every member of the settings record to its JSON key in one list, which serves both for
 * writing the record out and for reading it back.
 */
#include "config/settings.h"

#include <boost/json.hpp>

#include "base/json_record.h"

namespace config {

// A member added to UserSettedConfig needs its own pair here as well.
FFV_JSON_RECORD(UserSettedConfig, ("settings", "UserSettedConfig"),
                (log_clear_time, "log_clear_time"), (main_application, "main_application"),
                (alternative_applications, "alternative_applications"),
                (client_interfaces, "client_interfaces"), (dashboard, "dashboard"),
                (api_key, "api_key"), (auto_input, "auto_input"), (config_backup, "config_backup"),
                (version, "version"), (directory_show, "directory_show"),
                (start_delay, "start_delay"), (restart_limit, "restart_limit"))
FFV_JSON_CODEC(UserSettedConfig)

}  // namespace config
