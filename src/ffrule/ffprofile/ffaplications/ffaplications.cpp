/*
 * Keeps a list of id and path pairs under one read-write lock and converts it to and from JSON.
 * Loading, adding and updating take the writer lock and can only move the id counter forward;
 * lookups take the reader lock and return copies. A removed entry's id is therefore not handed out
 * again to a new path.
 */
#include "ffrule/ffprofile/ffaplications/ffaplications.h"

#include <algorithm>
#include <boost/json.hpp>

#include "base/json_record.h"

namespace ffrule::ffprofile::ffaplications {

FFV_JSON_RECORD(Application, ("apl", "Application"), (Id, "id"), (Path, "path"))
FFV_JSON_WRITER(Application)

FFV_JSON_RECORD(Applications,
                ("alternative_applications", "Applications", base::json::kNullIsEmpty),
                (Apl, "apl"))
FFV_JSON_CODEC(Applications)

base::Error FromJson(const boost::json::value& v, std::vector<Application>& out) {
  // Cleared first, so null gives an empty list whatever out held.
  out.clear();
  if (v.is_null()) return {};
  return base::json::ReadList(v, "apl", out);
}

void ApplicationStore::LoadApplications(const std::optional<Applications>& applications) {
  if (!applications) return;
  base::WriterLock lock(mu_);
  apps_ = *applications;
  // max keeps the counter from falling when the new list has lower ids.
  for (const auto& a : apps_.Apl) counter_ = std::max(counter_, a.Id);
}

Applications ApplicationStore::GetAplications() const {
  base::ReaderLock lock(mu_);
  return apps_;
}

std::pair<bool, std::string> ApplicationStore::GetApplicationById(int64_t id) const {
  base::ReaderLock lock(mu_);
  for (const auto& a : apps_.Apl) {
    if (a.Id == id) return {true, a.Path};
  }
  return {false, ""};
}

int64_t ApplicationStore::AddAplication(const std::string& path) {
  base::WriterLock lock(mu_);
  for (const auto& a : apps_.Apl) {
    if (a.Path == path) return a.Id;
  }
  apps_.Apl.push_back({++counter_, path});
  return counter_;
}

std::pair<std::vector<int64_t>, Applications> ApplicationStore::UpdateApplications(
    const std::vector<Application>& list) {
  base::WriterLock lock(mu_);
  auto given = [&](int64_t id) {
    return std::any_of(list.begin(), list.end(), [&](const Application& a) { return a.Id == id; });
  };
  std::erase_if(apps_.Apl, [&](const Application& a) { return !given(a.Id); });
  for (const auto& g : list) {
    // Id 0 matches nothing, so such an entry is appended. An id listed twice finds its first entry
    // here, and the later path wins.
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
      // With the counter at 4, a given id 9 moves it to 9, so a following entry with id 0 gets 10.
      counter_ = id;
    }
    apps_.Apl.push_back({id, g.Path});
  }
  return {{}, apps_};
}

}  // namespace ffrule::ffprofile::ffaplications
