#include "ffrule/ffprofile/ffaplications/ffaplications.h"

#include <algorithm>
#include <boost/json.hpp>
#include <shared_mutex>

namespace ffrule::ffprofile::ffaplications {

void Application::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", Id);
  w.Field("path", Path);
  w.EndObject();
}

void Applications::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("apl");
  w.BeginArray();
  for (const auto& a : Apl) a.WriteJson(w);
  w.EndArray();
  w.EndObject();
}

base::Error DecodeApplicationList(const boost::json::value& v, std::vector<Application>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return base::JsonTypeError(v, "apl", "[]Application");
  for (const auto& item : v.as_array()) {
    if (!item.is_object()) return base::JsonTypeError(item, "apl", "Application");
    base::JsonReader r(item.as_object());
    Application a;
    if (auto e = r.Get("id", a.Id)) return e;
    if (auto e = r.Get("path", a.Path)) return e;
    out.push_back(std::move(a));
  }
  return {};
}

base::Error Applications::FromJson(const boost::json::value& v, Applications& out) {
  out.Apl.clear();
  if (v.is_null()) return {};
  if (!v.is_object()) return base::JsonTypeError(v, "alternative_applications", "Applications");
  const auto* list = base::FindKey(v.as_object(), "apl");
  if (list == nullptr) return {};
  return DecodeApplicationList(*list, out.Apl);
}

void ApplicationStore::LoadApplications(const std::optional<Applications>& applications) {
  if (!applications) return;
  std::unique_lock lock(mu_);
  apps_ = *applications;
  for (const auto& a : apps_.Apl) counter_ = std::max(counter_, a.Id);
}

Applications ApplicationStore::GetAplications() const {
  std::shared_lock lock(mu_);
  return apps_;
}

std::pair<bool, std::string> ApplicationStore::GetApplicationById(int64_t id) const {
  std::shared_lock lock(mu_);
  for (const auto& a : apps_.Apl) {
    if (a.Id == id) return {true, a.Path};
  }
  return {false, ""};
}

int64_t ApplicationStore::AddAplication(const std::string& path) {
  std::unique_lock lock(mu_);
  for (const auto& a : apps_.Apl) {
    if (a.Path == path) return a.Id;
  }
  apps_.Apl.push_back({++counter_, path});
  return counter_;
}

std::pair<std::vector<int64_t>, Applications> ApplicationStore::UpdateApplications(
    const std::vector<Application>& list) {
  std::unique_lock lock(mu_);
  auto given = [&](int64_t id) {
    return std::any_of(list.begin(), list.end(), [&](const Application& a) { return a.Id == id; });
  };
  std::erase_if(apps_.Apl, [&](const Application& a) { return !given(a.Id); });
  for (const auto& g : list) {
    auto it = std::find_if(apps_.Apl.begin(), apps_.Apl.end(),
                           [&](const Application& a) { return g.Id != 0 && a.Id == g.Id; });
    if (it != apps_.Apl.end()) {
      it->Path = g.Path;
      continue;
    }
    int64_t id = g.Id;
    if (id == 0) {
      id = ++counter_;
    } else if (id > counter_) {
      counter_ = id;
    }
    apps_.Apl.push_back({id, g.Path});
  }
  return {{}, apps_};
}

}  // namespace ffrule::ffprofile::ffaplications
