// The shared failure answers and request parsers of the REST handlers:
// problem-details errors (type "about:blank", no instance), validation errors
// with a message per field, the id and number parsers of path parameters,
// the pagination parameters and the decoding of request bodies. Free of
// shared state; safe from any thread.
#pragma once
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "ffrule/ffprocess/procdesc.h"
#include "ffrule/ffprofile/ffprofile.h"
#include "transport/http.h"

namespace transport::rest {

struct ErrorResponse {
  std::string Type = "about:blank";
  std::string Title;
  int Status = 0;
  std::string Detail;
  std::string Instance;  // left out when empty, which it always is

  void WriteJson(base::JsonWriter& w) const;
  void WriteFields(base::JsonWriter& w) const;  // the members without the braces
};

struct ValidationErrorResponse {
  ErrorResponse Problem;
  std::map<std::string, std::string> Fields;  // JSON "fields", left out when empty

  void WriteJson(base::JsonWriter& w) const;
};

// The problem details of `status`: its reason phrase as the title ("Unknown
// Error" for a code without one) and `message` as the detail.
ErrorResponse newProblemDetails(std::string_view message, int status);

// Logs ERROR "request error" and answers the problem-details body
// ("application/problem+json").
void writeError(Response& res, std::string_view message, int status);
// Logs ERROR "validation error" (the field messages are not logged) and
// answers 400 with the fields.
void writeValidationError(Response& res, std::string_view message,
                          const std::map<std::string, std::string>& fields);

// The path parameter "id" as a signed 64-bit integer: "id is required" or
// "invalid id".
base::Result<int64_t> getId64(const Request& req);
// getId64, or nullopt after answering 400 with its message.
std::optional<int64_t> pathId(const Request& req, Response& res);
// The same for "channelId", with the same messages.
base::Result<int64_t> getChannelId64(const Request& req);
// The path parameter `name` as a signed 32-bit integer: "<name> is required"
// or "invalid <name>".
base::Result<int> getIntPar(const Request& req, std::string_view name);
// A page number or size: `def` for an empty value, the value when it is a
// positive 32-bit integer, else `def` with a WARN line.
int parsePaginationParam(std::string_view value, int def);

// The first JSON value of the body; an empty body or malformed JSON fails.
base::Result<boost::json::value> decodeBody(const Request& req);

// Decodes the body into a record with `static Error FromJson(value, T&)`;
// JSON null leaves the record's zero value.
template <typename T>
base::Error decodeBodyInto(const Request& req, T& out) {
  auto [v, err] = decodeBody(req);
  if (err) return err;
  out = T{};
  if (v.is_null()) return {};
  return T::FromJson(v, out);
}

// Whether a text holds a NUL byte, which a command's argument cannot carry:
// refused, never cut. The field message names the field: "<field> must not
// contain a NUL byte".
bool HasNul(std::string_view text);
std::string NulMessage(std::string_view field);

// A stream description from the body, or nullopt after answering 400
// "Failed to parse JSON data".
std::optional<ffrule::ffprocess::ProcDesc> parseProcessFromRequest(Response& res,
                                                                   const Request& req);
// Whether the description has a name and either a profile or a direct
// command, and no NUL in the direct command or the variables' names and
// values; when not, the validation error has been answered.
bool validateProcDesc(Response& res, const ffrule::ffprocess::ProcDesc& desc);

// A profile from the body, or nullopt after answering 400 "Failed to parse
// JSON data".
std::optional<ffrule::ffprofile::Profile> parseProfileFromRequest(Response& res,
                                                                  const Request& req);
// Whether the profile has a name and a command, and no NUL in the command
// or the variables' declarations; when not, the validation error has been
// answered.
bool validateProfile(Response& res, const ffrule::ffprofile::Profile& profile);
// The answer of a failed profile save: a taken name (the error is or wraps
// services::ErrProfileNameExists) is the validation error of the field
// "name", anything else 500 with the error's text.
void writeProfileSaveError(Response& res, const base::Error& err);

}  // namespace transport::rest
