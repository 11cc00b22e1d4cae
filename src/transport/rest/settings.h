// The settings routes of the web UI's API (/api/settings): the settings view
// read and written whole, a new API key, and the UI's own preferences.
// Handlers without state of their own, bound at registration to the
// services; safe from any thread.
#pragma once
#include "transport/http.h"
#include "transport/router.h"

namespace services {
class Services;
}

namespace transport::rest {

// Adds the settings routes to a "/settings" router (and its "/dashboard" and
// "/profiles_editor" routers).
void registerSettingsRoutes(Router& settings, services::Services& s);

// 201 with the settings view.
void getSettings(services::Services& s, const Request& req, Response& res);
// Applies the body's view; 200, or 400 with "Failed to parse JSON data" or
// the error's text.
void setSettings(services::Services& s, const Request& req, Response& res);
// 201 with the view holding the new key; 500 with the save's error.
void regenerateAPIKey(services::Services& s, const Request& req, Response& res);
// The body's column switches and sort orders; 200, or 400.
void setStreamTable(services::Services& s, const Request& req, Response& res);
// 201; 500 with the save's error.
void hideGoToDashboardLabel(services::Services& s, const Request& req, Response& res);
void toggleVisualEditor(services::Services& s, const Request& req, Response& res);
// {"height": n} with n of 1 or more; 201, 400 or 500.
void setProfileEditorHeight(services::Services& s, const Request& req, Response& res);

}  // namespace transport::rest
