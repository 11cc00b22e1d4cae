/*
 * Gives REST handlers their common way to read input and report failure. The parsers turn path and
 * query text into numbers, and the body readers turn JSON into profiles and process descriptions.
 * Functions that take the Response write the error answer themselves and return nullopt or false,
 * upon which the handler must simply return; the others hand back an error or a default. The error
 * answers are problem+json documents built on newProblemDetails, with a map of field messages
 * added for validation errors.
 */
#include "transport/rest/errors.h"

#include <charconv>
#include <limits>

#include "base/json_record.h"
#include "base/log.h"
#include "services/services.h"

namespace transport::rest {
namespace {

constexpr std::string_view kProblemType = "application/problem+json";

// Base 10, an optional sign, digits only, within T's range.
template <typename T>
bool ParseInt(std::string_view s, T& out) {
  // from_chars accepts "-" but not "+", so a plus is removed here. A second sign must be refused
  // by hand, or "+-5" would be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // Both tests are needed: ec reports missing digits and overflow, while p shows whether text was
  // left over, as in "12x".
  return ec == std::errc() && p == s.data() + s.size();
}

// Checks the form only: zero and negative ids pass, and it is up to the caller to find nothing
// under them.
base::Result<int64_t> ParseId(std::string_view v) {
  if (v.empty()) return {0, base::Error::New("id is required")};
  int64_t id = 0;
  if (!ParseInt(v, id)) return {0, base::Error::New("invalid id")};
  return {id, {}};
}

}  // namespace

FFV_JSON_RECORD(ErrorResponse, ("", "ErrorResponse"), (Type, "type"), (Title, "title"),
                (Status, "status"), (Detail, "detail"),
                (Instance, "instance", base::json::kOmitEmpty))
FFV_JSON_WRITER(ErrorResponse)

void ErrorResponse::WriteFields(base::JsonWriter& w) const { base::json::WriteMembers(w, *this); }

void ValidationErrorResponse::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  // Writes the problem's members without braces of their own, so that "fields" lands beside them
  // in the same object.
  Problem.WriteFields(w);
  if (!Fields.empty()) {
    w.Key("fields");
    base::json::WriteValue(w, Fields);
  }
  w.EndObject();
}

ErrorResponse newProblemDetails(std::string_view message, int status) {
  ErrorResponse e;
  std::string_view title = StatusText(status);
  // A status without a known text still gets a title. Type and Instance keep their defaults.
  e.Title = title.empty() ? "Unknown Error" : std::string(title);
  e.Status = status;
  e.Detail = message;
  return e;
}

// The message goes both to the log and to the client as the detail, so it must be fit to be shown
// outside.
void writeError(Response& res, std::string_view message, int status) {
  base::log::Error("request error", {{"status", status}, {"error", message}});
  res.status = status;
  res.SetHeader("Content-Type", kProblemType);
  res.body = base::ToJson(newProblemDetails(message, status)) + "\n";
}

void writeValidationError(Response& res, std::string_view message,
                          const std::map<std::string, std::string>& fields) {
  base::log::Error("validation error", {{"error", message}});
  res.status = 400;
  res.SetHeader("Content-Type", kProblemType);
  res.body = base::ToJson(ValidationErrorResponse{newProblemDetails(message, 400), fields}) + "\n";
}

base::Result<int64_t> getId64(const Request& req) { return ParseId(req.Param("id")); }

// On nullopt the 400 is already written, and the caller must not write another answer.
std::optional<int64_t> pathId(const Request& req, Response& res) {
  auto [id, err] = getId64(req);
  if (err) {
    writeError(res, err.Text(), 400);
    return std::nullopt;
  }
  return id;
}

base::Result<int64_t> getChannelId64(const Request& req) { return ParseId(req.Param("channelId")); }

// The name serves as parameter key and in the error text, so a missing "page" gives "page is
// required".
base::Result<int> getIntPar(const Request& req, std::string_view name) {
  std::string_view v = req.Param(name);
  if (v.empty()) return {0, base::Errorf("{} is required", name)};
  int n = 0;
  if (!ParseInt(v, n)) return {0, base::Errorf("invalid {}", name)};
  return {n, {}};
}

// Never fails a request: an absent value silently gives the default, while "abc", "0" or "-3"
// gives it with a warning in the log.
int parsePaginationParam(std::string_view value, int def) {
  if (value.empty()) return def;
  int n = 0;
  if (ParseInt(value, n) && n > 0) return n;
  base::log::Warn("invalid pagination parameter, using default",
                  {{"value", value}, {"default", def}});
  return def;
}

base::Result<boost::json::value> decodeBody(const Request& req) {
  return base::ParseJson(req.body);
}

std::optional<ffrule::ffprofile::Profile> parseProfileFromRequest(Response& res,
                                                                  const Request& req) {
  ffrule::ffprofile::Profile p;
  // decodeBodyInto yields an error when it fails. The client gets a fixed text instead of the
  // parser's own.
  if (decodeBodyInto(req, p)) {
    writeError(res, "Failed to parse JSON data", 400);
    return std::nullopt;
  }
  return p;
}

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string NulMessage(std::string_view field) {
  return std::string(field) + " must not contain a NUL byte";
}

namespace {

// Covers the description and, where there is data, its name, command, default and extension
// options. Missing data or a missing extension counts as free of NUL.
bool DeclarationHasNul(const ffrule::ffprofile::variables::Variable& v) {
  if (HasNul(v.Desc)) return true;
  if (!v.Data) return false;
  const auto& d = *v.Data;
  if (HasNul(d.Name) || HasNul(d.Command) || HasNul(d.Default)) return true;
  if (d.Extension) {
    for (const auto& o : d.Extension->Options) {
      if (HasNul(o)) return true;
    }
  }
  return false;
}

}  // namespace

// Gathers the faults of all fields before answering, so a client sees them together. The map keeps
// one message per key: however many variables are at fault, "variable" appears once.
bool validateProfile(Response& res, const ffrule::ffprofile::Profile& profile) {
  std::map<std::string, std::string> fields;
  if (profile.Name.empty()) fields["name"] = "name is required";
  if (profile.Command.empty()) fields["command"] = "command is required";
  if (HasNul(profile.Command)) fields["command"] = NulMessage("command");
  if (profile.Variables.Variable) {
    for (const auto& v : *profile.Variables.Variable) {
      if (DeclarationHasNul(v)) fields["variable"] = NulMessage("variable");
    }
  }
  if (fields.empty()) return true;
  writeValidationError(res, "validation failed", fields);
  return false;
}

std::optional<ffrule::ffprocess::ProcDesc> parseProcessFromRequest(Response& res,
                                                                   const Request& req) {
  ffrule::ffprocess::ProcDesc d;
  if (decodeBodyInto(req, d)) {
    writeError(res, "Failed to parse JSON data", 400);
    return std::nullopt;
  }
  return d;
}

bool validateProcDesc(Response& res, const ffrule::ffprocess::ProcDesc& desc) {
  std::map<std::string, std::string> fields;
  if (desc.Name.empty()) fields["name"] = "name is required";
  // The two modes need different things: a process with a profile needs a positive profile id, a
  // direct one needs a command.
  if (!desc.IsDirectProfile && desc.Profile <= 0) {
    fields["profile"] = "profile must be greater than 0";
  }
  // find_first_not_of returns npos for an empty command as well as for one made only of blanks, so
  // both count as missing.
  if (desc.IsDirectProfile &&
      desc.DirectCommand.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    fields["direct_command"] = "direct_command is required when is_direct_profile is true";
  }
  // Tested in both modes, so a direct command that the process does not use is still refused when
  // it holds a NUL.
  if (HasNul(desc.DirectCommand)) fields["direct_command"] = NulMessage("direct_command");
  for (const auto& v : desc.VV.Values) {
    if (HasNul(v.Name) || HasNul(v.Value))
      fields["variables_value"] = NulMessage("variables_value");
  }
  if (fields.empty()) return true;
  writeValidationError(res, "validation failed", fields);
  return false;
}

void writeProfileSaveError(Response& res, const base::Error& err) {
  // A taken name is the client's to correct, so it is reported as a 400 on the field "name", in
  // the shape validateProfile uses. Any other error becomes a 500 with its own text.
  if (err.Is(services::ErrProfileNameExists)) {
    writeValidationError(res, "validation failed",
                         {{"name", "profile with this name already exists"}});
    return;
  }
  writeError(res, err.Text(), 500);
}

}  // namespace transport::rest
