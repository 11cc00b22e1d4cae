#include "config/client_interfaces/client_interfaces.h"

#include <boost/json.hpp>

namespace config::client_interfaces {

ClientInterfaces ClientInterfaces::Defaults() {
  ClientInterfaces c;
  c.CheckInterfaceConfig();
  return c;
}

void ClientInterfaces::CheckInterfaceConfig() {
  if (!dashboard) dashboard = Dashboard{};
  if (!stream_table) stream_table = StreamTables{};
  if (!sort_stream_table) sort_stream_table = SortStreamTables{};
  if (!profiles_editor) profiles_editor = ProfilesEditor{};
  if (datetime_locale.empty()) datetime_locale = "auto";
}

void ClientInterfaces::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("dashboard");
  if (dashboard) {
    w.BeginObject();
    w.Field("go_to_dashboard_show", dashboard->go_to_dashboard_show);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("stream_table");
  if (const auto& t = stream_table) {
    w.BeginObject();
    w.Field("pid", t->pid), w.Field("name", t->name), w.Field("gpu", t->gpu);
    w.Field("cpu", t->cpu), w.Field("uptime", t->uptime), w.Field("next_cron", t->next_cron);
    w.Field("delete_action", t->delete_action), w.Field("copy_action", t->copy_action);
    w.Field("profile", t->profile);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("sort_stream_table");
  if (const auto& s = sort_stream_table) {
    w.BeginObject();
    w.Field("pid", s->pid), w.Field("name", s->name), w.Field("gpu", s->gpu);
    w.Field("cpu", s->cpu), w.Field("uptime", s->uptime), w.Field("next_cron", s->next_cron);
    w.Field("delete_action", s->delete_action), w.Field("copy_action", s->copy_action);
    w.Field("profile_id", s->profile_id);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("profiles_editor");
  if (const auto& p = profiles_editor) {
    w.BeginObject();
    w.Field("show_visual_editor", p->show_visual_editor);
    w.Field("editor_height", p->editor_height);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Field("datetime_locale", datetime_locale);
  w.EndObject();
}

base::Error ClientInterfaces::FromJson(const boost::json::value& v, ClientInterfaces& out) {
  out = ClientInterfaces{};
  if (!v.is_object()) return base::JsonTypeError(v, "interfaces", "ClientInterfaces");
  base::JsonReader r(v.as_object());
  auto part = [&](std::string_view key) -> const boost::json::object* {
    const auto* p = r.Find(key);
    return p && p->is_object() ? &p->get_object() : nullptr;
  };
  for (std::string_view key :
       {"dashboard", "stream_table", "sort_stream_table", "profiles_editor"}) {
    const auto* p = r.Find(key);
    if (p && !p->is_null() && !p->is_object()) return base::JsonTypeError(*p, key, "object");
  }
  // A part decodes from its zero values: absent keys read as false, "" or 0.
  if (const auto* o = part("dashboard")) {
    Dashboard d{false};
    if (auto e = base::JsonReader(*o).Get("go_to_dashboard_show", d.go_to_dashboard_show)) return e;
    out.dashboard = d;
  }
  if (const auto* o = part("stream_table")) {
    StreamTables t{false, false, false, false, false, false, false, false, false};
    base::JsonReader tr(*o);
    for (auto [key, field] : {std::pair{"pid", &t.pid},
                              {"name", &t.name},
                              {"gpu", &t.gpu},
                              {"cpu", &t.cpu},
                              {"uptime", &t.uptime},
                              {"next_cron", &t.next_cron},
                              {"delete_action", &t.delete_action},
                              {"copy_action", &t.copy_action},
                              {"profile", &t.profile}}) {
      if (auto e = tr.Get(key, *field)) return e;
    }
    out.stream_table = t;
  }
  if (const auto* o = part("sort_stream_table")) {
    SortStreamTables s{"", "", "", "", "", "", "", "", ""};
    base::JsonReader sr(*o);
    for (auto [key, field] : {std::pair{"pid", &s.pid},
                              {"name", &s.name},
                              {"gpu", &s.gpu},
                              {"cpu", &s.cpu},
                              {"uptime", &s.uptime},
                              {"next_cron", &s.next_cron},
                              {"delete_action", &s.delete_action},
                              {"copy_action", &s.copy_action},
                              {"profile_id", &s.profile_id}}) {
      if (auto e = sr.Get(key, *field)) return e;
    }
    out.sort_stream_table = s;
  }
  if (const auto* o = part("profiles_editor")) {
    ProfilesEditor p{false, 0};
    base::JsonReader pr(*o);
    if (auto e = pr.Get("show_visual_editor", p.show_visual_editor)) return e;
    if (auto e = pr.Get("editor_height", p.editor_height)) return e;
    out.profiles_editor = p;
  }
  return r.Get("datetime_locale", out.datetime_locale);
}

}  // namespace config::client_interfaces
