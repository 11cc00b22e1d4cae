/*
 * Pins down the REST layer's JSON error answers and the parsing of what a request brings in: path
 * ids, integer parameters, paging values and the bodies for profiles and streams. Body handling
 * runs in two steps, first decoding, which answers 400 by itself on bad JSON, then validation,
 * which answers with a map of field messages. Responses are mostly compared as exact text, so
 * field order, escaping and the final line break all matter. Log capture shows what each answer
 * also writes to the log.
 */
#include "transport/rest/errors.h"

#include <gtest/gtest.h>

#include "../test_util.h"
#include "services/services.h"

namespace transport::rest {
namespace {

using testing::LogGuard;
using testing::MakeRequest;

TEST(ProblemDetails, BodiesAreExact) {
  struct Case {
    std::string message;
    int status;
    const char* body;
  } cases[] = {
      {"Failed to parse JSON data", 400,
       R"({"type":"about:blank","title":"Bad Request","status":400,"detail":"Failed to parse JSON data"})"},
      {"Unauthorized", 401,
       R"({"type":"about:blank","title":"Unauthorized","status":401,"detail":"Unauthorized"})"},
      {"Error on token generation", 500,
       R"({"type":"about:blank","title":"Internal Server Error","status":500,"detail":"Error on token generation"})"},
      {"<b>&", 599,
       R"({"type":"about:blank","title":"Unknown Error","status":599,"detail":"\u003cb\u003e\u0026"})"},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the line count at one.
    LogGuard logs;
    Response res;
    writeError(res, c.message, c.status);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, std::string(c.body) + "\n");
    EXPECT_EQ(res.Header("Content-Type"), "application/problem+json");
    auto lines = logs.cap->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "request error");
    EXPECT_EQ(lines[0].level, 8);
    ASSERT_EQ(lines[0].attrs.size(), 2u);
    EXPECT_EQ(lines[0].attrs[0].key, "status");
    // std::get throws when the attribute holds another type, so this also requires the status to
    // be logged as a 64-bit integer.
    EXPECT_EQ(std::get<int64_t>(lines[0].attrs[0].value), c.status);
    EXPECT_EQ(lines[0].attrs[1].key, "error");
    EXPECT_EQ(std::get<std::string>(lines[0].attrs[1].value), c.message);
  }
}

TEST(ProblemDetails, ValidationErrorSortsFieldsAndLogsNoFieldMessages) {
  LogGuard logs;
  Response res;
  // The fields go in with name first and must come out with direct_command first, in alphabetical
  // order.
  writeValidationError(
      res, "validation failed",
      {{"name", "name is required"}, {"direct_command", "direct_command is required"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.Header("Content-Type"), "application/problem+json");
  EXPECT_EQ(
      res.body,
      R"({"type":"about:blank","title":"Bad Request","status":400,"detail":"validation failed",)"
      R"("fields":{"direct_command":"direct_command is required","name":"name is required"}})"
      "\n");
  auto lines = logs.cap->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "validation error");
  // The single attribute is the general message, so the texts for the separate fields stay out of
  // the log.
  ASSERT_EQ(lines[0].attrs.size(), 1u);
  EXPECT_EQ(std::get<std::string>(lines[0].attrs[0].value), "validation failed");

  // Reuses the same response on purpose: the new body must replace the old one, and an empty field
  // map drops the "fields" member altogether.
  writeValidationError(res, "validation failed", {});
  EXPECT_EQ(
      res.body,
      R"({"type":"about:blank","title":"Bad Request","status":400,"detail":"validation failed"})"
      "\n");
}

// Builds a request whose path parameters are already filled in, so the parsers can be called
// without a router.
Request WithParams(std::map<std::string, std::string, std::less<>> params) {
  Request r = MakeRequest("GET", "/x");
  r.params = std::move(params);
  return r;
}

TEST(Parsers, Ids) {
  // One plus sign is accepted but not "+-1", and spaces or trailing letters are refused. The range
  // is the full signed 64-bit one: 9223372036854775807 parses, one more is an error, and an error
  // leaves the value at 0.
  struct Case {
    const char* value;
    int64_t want;
    const char* err;
  } cases[] = {
      {"7", 7, nullptr},
      {"+7", 7, nullptr},
      {"-3", -3, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"9223372036854775808", 0, "invalid id"},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"12a", 0, "invalid id"},
      {" 1", 0, "invalid id"},
      {"+", 0, "invalid id"},
      {"+-1", 0, "invalid id"},
      {"0x10", 0, "invalid id"},
      {"", 0, "id is required"},
  };
  // Both id parsers go through the same table and differ only in the parameter they read.
  for (const Case& c : cases) {
    auto [id, err] = getId64(WithParams({{"id", c.value}}));
    EXPECT_EQ(id, c.want) << c.value;
    EXPECT_EQ(err.Text(), c.err ? c.err : "") << c.value;
    auto [ch, cerr] = getChannelId64(WithParams({{"channelId", c.value}}));
    EXPECT_EQ(ch, c.want) << c.value;
    EXPECT_EQ(cerr.Text(), c.err ? c.err : "") << c.value;
  }
  EXPECT_EQ(getId64(WithParams({})).err.Text(), "id is required");
  // Only channelId is looked up, so an id parameter does not help, and the message still says
  // "id".
  EXPECT_EQ(getChannelId64(WithParams({{"id", "5"}})).err.Text(), "id is required");
}

TEST(Parsers, IntParameter) {
  // The limits are those of a 32-bit int: 2147483647 parses and 2147483648 is refused rather than
  // wrapped. The error text carries the name of the parameter asked for.
  struct Case {
    const char* value;
    int want;
    const char* err;
  } cases[] = {
      {"-5", -5, nullptr},
      {"0", 0, nullptr},
      {"2147483647", INT32_MAX, nullptr},
      {"2147483648", 0, "invalid len"},
      {"-2147483649", 0, "invalid len"},
      {"5x", 0, "invalid len"},
      {"", 0, "len is required"},
  };
  for (const Case& c : cases) {
    auto [n, err] = getIntPar(WithParams({{"len", c.value}}), "len");
    EXPECT_EQ(n, c.want) << c.value;
    EXPECT_EQ(err.Text(), c.err ? c.err : "") << c.value;
  }
}

TEST(Parsers, Pagination) {
  // An empty value means the parameter was not given and yields the default silently. Zero,
  // negatives, text and numbers too large for an int also yield the default, but with a warning.
  struct Case {
    const char* value;
    int def;
    int want;
    bool warns;
  } cases[] = {
      {"", 20, 20, false},
      {"3", 1, 3, false},
      {"0", 1, 1, true},
      {"-1", 1, 1, true},
      {"abc", 1, 1, true},
      {"+4", 1, 4, false},
      {"99999999999", 20, 20, true},
  };
  for (const Case& c : cases) {
    LogGuard logs;
    EXPECT_EQ(parsePaginationParam(c.value, c.def), c.want) << c.value;
    auto lines = logs.cap->Lines();
    ASSERT_EQ(lines.size(), c.warns ? 1u : 0u) << c.value;
    if (c.warns) {
      EXPECT_EQ(lines[0].message, "invalid pagination parameter, using default");
      EXPECT_EQ(lines[0].level, 4);
      // The first attribute is the rejected text and the second the default used in its place, so
      // their order matters.
      EXPECT_EQ(std::get<std::string>(lines[0].attrs[0].value), c.value);
      EXPECT_EQ(std::get<int64_t>(lines[0].attrs[1].value), c.def);
    }
  }
}

TEST(Bodies, ProfileDecodingAndValidation) {
  // Keys match in any letter case, unknown keys are skipped, and text after the first JSON value
  // is ignored. A null body decodes to an empty profile and fails only in validation, whereas an
  // array or a wrongly typed name fails to decode. A single blank counts as a name or command.
  struct Case {
    const char* body;
    bool decodes;
    const char* fields;  // the "fields" object of the answer, "" when valid
  } cases[] = {
      {R"({"name":"n","command":"ffmpeg -i x"})", true, ""},
      {R"({"NAME":"n","Command":"c","unknown":1} trailing)", true, ""},
      {R"({"name":"exact","Name":"other","command":"c"})", true, ""},
      {"{}", true, R"({"command":"command is required","name":"name is required"})"},
      {"null", true, R"({"command":"command is required","name":"name is required"})"},
      {R"({"name":" ","command":" "})", true, ""},
      {"", false, nullptr},
      {"   ", false, nullptr},
      {"{", false, nullptr},
      {R"({"name":5})", false, nullptr},
      {"[]", false, nullptr},
  };
  for (const Case& c : cases) {
    LogGuard logs;
    Response res;
    auto p = parseProfileFromRequest(res, MakeRequest("POST", "/api/profiles/", {}, c.body));
    ASSERT_EQ(p.has_value(), c.decodes) << c.body;
    if (!p) {
      EXPECT_EQ(res.status, 400);
      EXPECT_NE(res.body.find(R"("detail":"Failed to parse JSON data")"), std::string::npos);
      // Rows that do not decode have a null fields pointer, so the loop must move on before a
      // std::string is built from it.
      continue;
    }
    bool valid = validateProfile(res, *p);
    EXPECT_EQ(valid, std::string(c.fields).empty()) << c.body;
    if (!valid) {
      EXPECT_NE(res.body.find(std::string(R"("fields":)") + c.fields), std::string::npos)
          << res.body;
    }
  }
  // When two keys differ only in letter case, the exact spelling wins even though the other one
  // comes later in the body.
  Response res;
  auto p = parseProfileFromRequest(
      res, MakeRequest("POST", "/", {}, R"({"name":"exact","Name":"other"})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "exact");
}

}  // namespace
}  // namespace transport::rest

namespace transport::rest {
namespace {

TEST(Bodies, StreamDescriptionDecodingAndValidation) {
  // The direct flag decides which field is required. With it set, a profile of -1 passes but
  // direct_command must hold more than white space; without it, the profile must be above 0. So
  // the null body, which leaves the flag unset, is reported for name and profile only.
  struct Case {
    const char* body;
    bool decodes;
    const char* fields;  // the "fields" object of the answer, "" when valid
  } cases[] = {
      {R"({"name":"cam","profile":3})", true, ""},
      {R"({"name":" ","profile":3})", true, ""},  // blanks are a name
      {R"({"name":"d","is_direct_profile":true,"direct_command":"ffmpeg -i x"})", true, ""},
      {R"({"is_direct_profile":true,"direct_command":" \t "})", true,
       R"({"direct_command":"direct_command is required when is_direct_profile is true","name":"name is required"})"},
      {R"({"name":"n","profile":-1})", true, R"({"profile":"profile must be greater than 0"})"},
      {R"({"name":"n","profile":-1,"is_direct_profile":true,"direct_command":"c"})", true, ""},
      {"null", true, R"({"name":"name is required","profile":"profile must be greater than 0"})"},
      {"", false, nullptr},
      {"{", false, nullptr},
      {R"({"name":1})", false, nullptr},
  };
  for (const Case& c : cases) {
    LogGuard logs;
    Response res;
    auto d = parseProcessFromRequest(res, MakeRequest("POST", "/api/processes/", {}, c.body));
    ASSERT_EQ(d.has_value(), c.decodes) << c.body;
    if (!d) {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(
          res.body,
          R"({"type":"about:blank","title":"Bad Request","status":400,"detail":"Failed to parse JSON data"})"
          "\n");
      continue;
    }
    bool valid = validateProcDesc(res, *d);
    EXPECT_EQ(valid, std::string(c.fields).empty()) << c.body;
    if (!valid) {
      EXPECT_EQ(res.status, 400);
      // Comparing the whole body, not just the fields object, also proves that no further member
      // is added.
      EXPECT_EQ(res.body, std::string(R"({"type":"about:blank","title":"Bad Request","status":400,)"
                                      R"("detail":"validation failed","fields":)") +
                              c.fields + "}\n");
      // A failed validation is logged once, however many fields it names.
      EXPECT_EQ(logs.cap->Count("validation error"), 1);
    }
  }
}

TEST(Bodies, ProfileSaveErrorKnowsTheTakenName) {
  // The taken name is recognised by the identity of the error, which survives wrapping, and not by
  // its text. That is why the second row still gives a 400 with a field message although Wrap
  // added context, while the same words in a new error give a 500.
  struct Case {
    base::Error err;
    int status;
    const char* body;
  } cases[] = {
      {services::ErrProfileNameExists, 400,
       R"({"type":"about:blank","title":"Bad Request","status":400,"detail":"validation failed","fields":{"name":"profile with this name already exists"}})"},
      {base::Wrap("save", services::ErrProfileNameExists), 400,
       R"({"type":"about:blank","title":"Bad Request","status":400,"detail":"validation failed","fields":{"name":"profile with this name already exists"}})"},
      // The same text without the identity is just another failure.
      {base::Error::New("profile with this name already exists"), 500,
       R"({"type":"about:blank","title":"Internal Server Error","status":500,"detail":"profile with this name already exists"})"},
      {base::Error::New("open config: denied"), 500,
       R"({"type":"about:blank","title":"Internal Server Error","status":500,"detail":"open config: denied"})"},
  };
  for (const Case& c : cases) {
    LogGuard logs;
    Response res;
    // The field message is fixed, so the "save" context of the wrapped error does not show up in
    // the answer.
    writeProfileSaveError(res, c.err);
    EXPECT_EQ(res.status, c.status) << c.err.Text();
    EXPECT_EQ(res.body, std::string(c.body) + "\n");
    EXPECT_EQ(res.Header("Content-Type"), "application/problem+json");
  }
}

}  // namespace
}  // namespace transport::rest
