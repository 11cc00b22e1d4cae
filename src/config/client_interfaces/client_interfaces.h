// The web UI's display preferences kept in the configuration under
// "interfaces": stream table columns and sort orders, the dashboard link, the
// profile editor and the date locale. Plain records; guarded by the
// configuration's mutex like the rest of the configuration record.
#pragma once
#include <boost/json/fwd.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace config::client_interfaces {

struct Dashboard {
  bool go_to_dashboard_show = true;
};

struct StreamTables {
  bool pid = true, name = true, gpu = false, cpu = true, uptime = true, next_cron = true,
       delete_action = true, copy_action = true, profile = true;
};

using SortType = std::string;

struct SortStreamTables {
  SortType pid = "none", name = "asc", gpu = "none", cpu = "none", uptime = "none",
           next_cron = "none", delete_action = "none", copy_action = "none", profile_id = "none";
};

struct ProfilesEditor {
  bool show_visual_editor = false;
  int64_t editor_height = 400;
};

using DatetimeLocale = std::string;

struct ClientInterfaces {
  std::optional<Dashboard> dashboard;
  std::optional<StreamTables> stream_table;
  std::optional<SortStreamTables> sort_stream_table;
  std::optional<ProfilesEditor> profiles_editor;
  DatetimeLocale datetime_locale;

  // Every part with its default.
  static ClientInterfaces Defaults();
  // Fills each null part with its default and an empty locale with "auto".
  void CheckInterfaceConfig();

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, ClientInterfaces& out);
};

}  // namespace config::client_interfaces
