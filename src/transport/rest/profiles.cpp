#include "transport/rest/profiles.h"

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "ffrule/ffprofile/ffprofile.h"
#include "services/services.h"
#include "transport/rest/errors.h"
#include "transport/rest/rest.h"

namespace transport::rest {
namespace {

namespace ffprofile = ffrule::ffprofile;

// The path id, or nullopt after answering 400 with the parser's message.
// Decodes and validates the body; nullopt when the answer is written.
std::optional<ffprofile::Profile> ProfileFromBody(const Request& req, Response& res) {
  auto profile = parseProfileFromRequest(res, req);
  if (!profile || !validateProfile(res, *profile)) return std::nullopt;
  return profile;
}

}  // namespace

void getProfileListHandler(services::Services& s, const Request&, Response& res) {
  WriteJsonBody(res, 200, s.ProfileListText());
}

void getProfile(services::Services& s, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  auto p = s.Profiles().CopyProfile(*id);
  WriteJsonBody(res, 200, p ? base::ToJson(*p) : "null");
}

void createProfile(services::Services& s, const Request& req, Response& res) {
  auto profile = ProfileFromBody(req, res);
  if (!profile) return;
  if (auto err = s.AddProfile(std::make_shared<ffprofile::Profile>(std::move(*profile)), 0)) {
    return writeProfileSaveError(res, err);
  }
  res.status = 201;
  res.body.clear();
}

void updateProfile(services::Services& s, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  auto profile = ProfileFromBody(req, res);
  if (!profile) return;
  if (auto err = s.AddProfile(std::make_shared<ffprofile::Profile>(std::move(*profile)), *id)) {
    return writeProfileSaveError(res, err);
  }
  res.status = 200;
  res.body.clear();
}

void deleteProfile(services::Services& s, const Request& req, Response& res) {
  auto id = pathId(req, res);
  if (!id) return;
  if (s.DeleteProfile(*id)) return writeError(res, "Internal Server Error: DB connection", 500);
  res.status = 204;
  res.body.clear();
}

// The reads copy from the profile list under its brief lock and run on the
// loop; every change saves the configuration and runs on the pool.
void registerProfileRoutes(Router& profiles, services::Services& s) {
  profiles.Handle("GET", "/", Bind(s, getProfileListHandler), RunOn::Loop);
  profiles.Handle("POST", "/", Bind(s, createProfile));
  profiles.Handle("GET", "/{id}", Bind(s, getProfile), RunOn::Loop);
  profiles.Handle("PUT", "/{id}", Bind(s, updateProfile));
  profiles.Handle("DELETE", "/{id}", Bind(s, deleteProfile));
}

}  // namespace transport::rest
