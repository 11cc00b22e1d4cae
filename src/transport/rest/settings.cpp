/*
 * Turns HTTP requests into calls on the services' settings functions and the results into answers.
 * A handler that takes a body decodes it into a local value first, so a malformed one is answered
 * 400 before a service is called. A change reports failure through a returned error, which the
 * handler writes and returns on at once, so the success answer is reached only when the change
 * went through.
 */
#include "transport/rest/settings.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "config/settings.h"
#include "services/services.h"
#include "services/settings.h"
#include "transport/rest/errors.h"
#include "transport/rest/rest.h"

namespace transport::rest {
namespace {

constexpr std::string_view kParseFailed = "Failed to parse JSON data";

void EmptyAnswer(Response& res, int status) {
  res.status = status;
  res.body.clear();
}

}  // namespace

void getSettings(services::Services& s, const Request&, Response& res) {
  WriteJsonBody(res, 201, base::ToJson(services::GetUserConfig(s)));
}

void setSettings(services::Services& s, const Request& req, Response& res) {
  config::UserSettedConfig view;
  if (decodeBodyInto(req, view)) return writeError(res, kParseFailed, 400);
  if (auto err = services::SetUserConfig(s, view)) return writeError(res, err.Text(), 400);
  EmptyAnswer(res, 200);
}

void regenerateAPIKey(services::Services& s, const Request& req, Response& res) {
  // A key that did not reach the file would be lost at the next start, and
  // every script given it refused then: the operator has to know.
  if (auto err = services::RegenerateAPIKey(s)) return writeError(res, err.Text(), 500);
  // Runs only after the regeneration succeeded; the answer, status 201 included, is the one
  // getSettings builds.
  getSettings(s, req, res);
}

void setStreamTable(services::Services& s, const Request& req, Response& res) {
  config::client_interfaces::ClientInterfaces ci;
  if (decodeBodyInto(req, ci)) return writeError(res, kParseFailed, 400);
  // The pointer is to a local of this handler, so it is valid only until the handler returns.
  if (auto err = services::SetStreamTable(s, &ci)) return writeError(res, err.Text(), 400);
  EmptyAnswer(res, 200);
}

void hideGoToDashboardLabel(services::Services& s, const Request&, Response& res) {
  if (auto err = services::HideGoToDashboardLabel(s)) return writeError(res, err.Text(), 500);
  EmptyAnswer(res, 201);
}

void toggleVisualEditor(services::Services& s, const Request&, Response& res) {
  if (auto err = services::ToggleVisualEditor(s)) return writeError(res, err.Text(), 500);
  EmptyAnswer(res, 201);
}

void setProfileEditorHeight(services::Services& s, const Request& req, Response& res) {
  auto [body, derr] = decodeBody(req);
  // Starts at 0 so that a body giving no number fails the range check below: a JSON null skips the
  // reader, leaves 0 and gets the "positive number" answer, while an array such as [300] is
  // refused as a parse failure.
  int64_t height = 0;
  if (derr || !(body.is_object() || body.is_null())) return writeError(res, kParseFailed, 400);
  if (body.is_object() && base::JsonReader(body.get_object()).Get("height", height)) {
    return writeError(res, kParseFailed, 400);
  }
  if (height < 1) return writeError(res, "Height must be a positive number", 400);
  if (auto err = services::SetProfileEditorHeight(s, height)) {
    return writeError(res, err.Text(), 500);
  }
  EmptyAnswer(res, 201);
}

// Every route takes the configuration's mutex and most save: the pool.
void registerSettingsRoutes(Router& settings, services::Services& s) {
  settings.Handle("GET", "/", Bind(s, getSettings));
  settings.Handle("POST", "/", Bind(s, setSettings));
  settings.Handle("POST", "/api_key", Bind(s, regenerateAPIKey));
  settings.Handle("POST", "/stream_table", Bind(s, setStreamTable));
  // The mounted prefix and the route path join, giving "/dashboard/hide" below the settings
  // router.
  settings.Mount("/dashboard").Handle("POST", "/hide", Bind(s, hideGoToDashboardLabel));
  Router& editor = settings.Mount("/profiles_editor");
  editor.Handle("POST", "/visual_editor/toggle", Bind(s, toggleVisualEditor));
  editor.Handle("POST", "/text_editor/height", Bind(s, setProfileEditorHeight));
}

}  // namespace transport::rest
