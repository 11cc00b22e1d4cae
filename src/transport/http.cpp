/*
 * Looks up and replaces headers, splits and decodes request targets, and fills plain-text and JSON
 * answers. SetTarget decodes the path at once but keeps the query raw, and Query decodes that anew
 * on each call. Both rely on PercentDecode, with a different meaning for "+". Header lookup and
 * replacement share one comparison that ignores case, so a name set in one spelling is found in
 * another. The functions keep no state beyond the records they are given.
 */
#include "transport/http.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace transport {
namespace {

// Returns -1 for a character that is no hex digit, which PercentDecode turns into a failure. In
// the letter ranges 'b' gives 98 - 97 + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The view points into the list, so it holds only until the list or that value changes. A header
// with an empty value looks the same as a missing one.
std::string_view FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

bool Request::SetTarget(std::string_view uri) {
  target = uri;
  // Only the first "?" splits: "/a%20b?x=1?2" gives the path "/a b" and the query "x=1?2".
  size_t q = uri.find('?');
  query = q == std::string_view::npos ? std::string() : std::string(uri.substr(q + 1));
  std::string_view raw_path = uri.substr(0, q);
  // The fragment is cut before decoding, so an escaped "%23" stays in the path as "#".
  if (size_t hash = raw_path.find('#'); hash != std::string_view::npos)
    raw_path = raw_path.substr(0, hash);
  // On failure target and query are already set, and path holds just the text decoded before the
  // bad escape.
  return PercentDecode(raw_path, path, false);
}

std::string_view Request::Param(std::string_view name) const {
  // The map compares with std::less<>, so the lookup takes the view without building a string.
  auto it = params.find(name);
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

std::string Request::Query(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // Moves past this part before it is examined, so that each continue below goes on with the
    // next one; without a further "&" the loop ends.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    size_t eq = part.find('=');
    std::string key, value;
    // Names are compared after decoding, so "%61=1" matches "a". A malformed part is skipped and
    // the search goes on: "a=%zz&a=1" gives "1". Without "=", the whole part is the name and its
    // value is empty.
    if (!PercentDecode(part.substr(0, eq), key, true)) continue;
    if (key != name) continue;
    if (eq != std::string_view::npos && !PercentDecode(part.substr(eq + 1), value, true)) continue;
    return value;
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  // Old values are removed in every spelling before the new one is appended, so a replaced header
  // moves to the end of the list.
  std::erase_if(headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
  AddHeader(name, value);
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

// The views point to string literals, so they never expire. A code outside the table, such as 306,
// gives an empty view.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Headers other than these two stay as earlier code set them.
void WritePlainError(Response& res, std::string_view message, int status) {
  res.status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body.assign(message);
  res.body += '\n';
}

void WriteJsonBody(Response& res, int status, std::string json) {
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  res.body = std::move(json);
  res.body += '\n';
}

void WriteJsonBody(Response& res, int status, std::shared_ptr<const std::string> json) {
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  res.shared_body = std::move(json);
  // The shared text is const and may serve other answers too, so the line feed goes into body,
  // which is sent after it.
  res.body = "\n";
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // std::toupper and std::tolower are undefined for negative values other than EOF, which a
    // plain char may hold.
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// The output is cleared first, so `in` must not view the text of `out`. Decoded text is not
// scanned again: "%2541" gives "%41".
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input. In "a%4" the "%" is at 1, and 1 + 2 reaches the
      // size 3, so this fails before reading past the end.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // The value is at most 15 * 16 + 15 = 255, one byte. "%2B" gives 2 * 16 + 11 = 43, a "+"
      // that stays one even with plus_is_space.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace transport
