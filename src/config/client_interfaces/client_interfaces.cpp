/*
 * Maps the web UI's display preferences to and from JSON and fills in what is absent. Two kinds of
 * default apply: a key missing inside a stored part reads as a zero value, while a part that is
 * null as a whole gets the initial values of its struct from CheckInterfaceConfig.
 */
#include "config/client_interfaces/client_interfaces.h"

#include <boost/json.hpp>

#include "base/json_record.h"

namespace config::client_interfaces {

// A part missing from a stored file reads as all false, "" or 0; a part of
// the wrong kind fails with the type "object".
FFV_JSON_RECORD(Dashboard, ("dashboard", "object", base::json::kFromZero),
                (go_to_dashboard_show, "go_to_dashboard_show"))
FFV_JSON_RECORD(StreamTables, ("stream_table", "object", base::json::kFromZero), (pid, "pid"),
                (name, "name"), (gpu, "gpu"), (cpu, "cpu"), (uptime, "uptime"),
                (next_cron, "next_cron"), (delete_action, "delete_action"),
                (copy_action, "copy_action"), (profile, "profile"))
FFV_JSON_RECORD(SortStreamTables, ("sort_stream_table", "object", base::json::kFromZero),
                (pid, "pid"), (name, "name"), (gpu, "gpu"), (cpu, "cpu"), (uptime, "uptime"),
                (next_cron, "next_cron"), (delete_action, "delete_action"),
                (copy_action, "copy_action"), (profile_id, "profile_id"))
FFV_JSON_RECORD(ProfilesEditor, ("profiles_editor", "object", base::json::kFromZero),
                (show_visual_editor, "show_visual_editor"), (editor_height, "editor_height"))
FFV_JSON_RECORD(ClientInterfaces, ("interfaces", "ClientInterfaces"), (dashboard, "dashboard"),
                (stream_table, "stream_table"), (sort_stream_table, "sort_stream_table"),
                (profiles_editor, "profiles_editor"), (datetime_locale, "datetime_locale"))
FFV_JSON_CODEC(ClientInterfaces)

ClientInterfaces ClientInterfaces::Defaults() {
  // Starts with null parts and an empty locale, so the check below fills in all of them.
  ClientInterfaces c;
  c.CheckInterfaceConfig();
  return c;
}

// Parts that are present stay as they are: a stored stream table without "cpu" keeps cpu false,
// although a fresh one has it true. Calling this again changes nothing.
void ClientInterfaces::CheckInterfaceConfig() {
  if (!dashboard) dashboard = Dashboard{};
  if (!stream_table) stream_table = StreamTables{};
  if (!sort_stream_table) sort_stream_table = SortStreamTables{};
  if (!profiles_editor) profiles_editor = ProfilesEditor{};
  if (datetime_locale.empty()) datetime_locale = "auto";
}

}  // namespace config::client_interfaces
