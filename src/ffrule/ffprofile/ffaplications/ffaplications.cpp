#include "ffrule/ffprofile/ffaplications/ffaplications.h"

#include <boost/json.hpp>

#include <algorithm>
#include <shared_mutex>

namespace ffrule::ffprofile::ffaplications {

namespace {
// Guarded by mu: the list and the id counter (never below an id in the list).
std::shared_mutex mu;
Applications apps;
int64_t counter = 0;
}  // namespace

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

void LoadApplications(const std::optional<Applications>& applications) {
  if (!applications) return;
  std::unique_lock lock(mu);
  apps = *applications;
  for (const auto& a : apps.Apl) counter = std::max(counter, a.Id);
}

Applications GetAplications() {
  std::shared_lock lock(mu);
  return apps;
}

std::pair<bool, std::string> GetApplicationById(int64_t id) {
  std::shared_lock lock(mu);
  for (const auto& a : apps.Apl) {
    if (a.Id == id) return {true, a.Path};
  }
  return {false, ""};
}

int64_t AddAplication(const std::string& path) {
  std::unique_lock lock(mu);
  for (const auto& a : apps.Apl) {
    if (a.Path == path) return a.Id;
  }
  apps.Apl.push_back({++counter, path});
  return counter;
}

std::pair<std::vector<int64_t>, Applications> UpdateApplications(
    const std::vector<Application>& list) {
  std::unique_lock lock(mu);
  auto given = [&](int64_t id) {
    return std::any_of(list.begin(), list.end(), [&](const Application& a) { return a.Id == id; });
  };
  std::erase_if(apps.Apl, [&](const Application& a) { return !given(a.Id); });
  for (const auto& g : list) {
    auto it = std::find_if(apps.Apl.begin(), apps.Apl.end(),
                           [&](const Application& a) { return g.Id != 0 && a.Id == g.Id; });
    if (it != apps.Apl.end()) {
      it->Path = g.Path;
      continue;
    }
    int64_t id = g.Id;
    if (id == 0) {
      id = ++counter;
    } else if (id > counter) {
      counter = id;
    }
    apps.Apl.push_back({id, g.Path});
  }
  return {{}, apps};
}

void ResetForTest() {
  std::unique_lock lock(mu);
  apps = {};
  counter = 0;
}

}  // namespace ffrule::ffprofile::ffaplications
