// The keys of the configuration file, in the order every save writes them:
// what a first load saves and what the wizard's first configuration holds.
#pragma once
#include <boost/json/object.hpp>
#include <string>
#include <vector>

namespace testutil {

inline const std::vector<std::string>& ConfigKeys() {
  static const std::vector<std::string> keys{"user",
                                             "db_path",
                                             "password",
                                             "listen",
                                             "application",
                                             "alternative_applications",
                                             "log_clear_time",
                                             "api_key",
                                             "token_signing_key",
                                             "interfaces",
                                             "process",
                                             "profiles",
                                             "servers",
                                             "auto_input",
                                             "config_backup",
                                             "triggers",
                                             "directory",
                                             "directory_show",
                                             "working_directory",
                                             "start_delay",
                                             "restart_limit"};
  return keys;
}

// The keys of `o`, in its order.
inline std::vector<std::string> KeysOf(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

}  // namespace testutil
