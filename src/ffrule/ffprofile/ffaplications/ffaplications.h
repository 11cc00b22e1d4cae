// Alternative ffmpeg executables, each under an id, that a profile may name
// instead of the main application: the records and the store of one
// service's list.
#pragma once
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace ffrule::ffprofile::ffaplications {

struct Application {
  int64_t Id = 0;  // 0: a new entry that still needs an id
  std::string Path;

  void WriteJson(base::JsonWriter& w) const;
};

struct Applications {
  std::vector<Application> Apl;  // JSON "apl"

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, Applications& out);
};

// A stored list of applications (null reads as empty). Its errors name the
// list "apl" wherever it stands, and the records' JSON reader uses this for
// every such list.
base::Error FromJson(const boost::json::value& v, std::vector<Application>& out);

// The list of one service with its id counter (never below an id in the
// list). Safe from any thread: one read-write lock; readers get copies.
class ApplicationStore {
 public:
  ApplicationStore() = default;
  ApplicationStore(const ApplicationStore&) = delete;
  ApplicationStore& operator=(const ApplicationStore&) = delete;

  // Installs the configured list (none leaves the list as it is) and raises
  // the id counter to its highest id.
  void LoadApplications(const std::optional<Applications>& applications);
  Applications GetAplications() const;
  // Whether an application with this id exists, and its path ("" if not).
  std::pair<bool, std::string> GetApplicationById(int64_t id) const;
  // The id of the first application with exactly this path, appending a new
  // one under the next id when there is none.
  int64_t AddAplication(const std::string& path);
  // Makes the list equal to `list`: ids not given are removed, given ids keep
  // their place and take the given path, new ones (id 0 gets the next id) are
  // appended in the given order. Returns an empty id list and the result.
  std::pair<std::vector<int64_t>, Applications> UpdateApplications(
      const std::vector<Application>& list);

 private:
  mutable base::SharedMutex mu_;
  Applications apps_ FFV_GUARDED_BY(mu_);
  int64_t counter_ FFV_GUARDED_BY(mu_) = 0;
};

}  // namespace ffrule::ffprofile::ffaplications
