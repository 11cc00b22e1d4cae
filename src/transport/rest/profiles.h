// The profile routes of the web UI's API (/api/profiles) and of the machine
// API (/api/v1/profiles): list, read, create, change and delete the command
// templates. Handlers without state of their own, bound at registration to the
// services they use; safe from any thread.
#pragma once
#include "transport/http.h"
#include "transport/router.h"

namespace services {
class Services;
}

namespace transport::rest {

// Adds the five profile routes to a "/profiles" router.
void registerProfileRoutes(Router& profiles, services::Services& s);

// Every profile with its id in list order, hidden ones included; [] for none.
void getProfileListHandler(services::Services& s, const Request& req, Response& res);
// The profile without its id, or null.
void getProfile(services::Services& s, const Request& req, Response& res);
// Adds the body's profile; 201 with an empty body.
void createProfile(services::Services& s, const Request& req, Response& res);
// Saves the body's profile in place of the path id's (under a new id); 200.
void updateProfile(services::Services& s, const Request& req, Response& res);
// 204; an unknown id removes nothing.
void deleteProfile(services::Services& s, const Request& req, Response& res);

}  // namespace transport::rest
