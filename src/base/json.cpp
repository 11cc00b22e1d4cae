/*
 * Writes JSON as a stream, parses it into Boost.JSON values and converts those to C++ types. In
 * the writer, each value passes through BeforeValue, which places commas and line breaks from
 * has_member_, a stack with one entry per open container, so Begin and End calls must pair up.
 * Keys and strings share one escaper. On the reading side, the JsonReader getters find a member
 * and leave the type check to the JsonTo functions, which change their output only on success.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "base/utf8.h"

namespace base {

namespace {

// Bytes that can be copied as they are: printable ASCII other than the
// quote, the backslash and the HTML-sensitive <, > and &.
struct PlainTable {
  // Bytes from 0x80 up stay false, which sends them to the UTF-8 decoder instead of the plain
  // copy.
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; c++) plain[c] = true;
    plain[static_cast<unsigned char>('"')] = plain[static_cast<unsigned char>('\\')] = false;
    plain[static_cast<unsigned char>('<')] = plain[static_cast<unsigned char>('>')] = false;
    plain[static_cast<unsigned char>('&')] = false;
  }
};
constexpr PlainTable kPlain;

// s as a JSON string literal, quotes included, into anything that takes
// `+= char` and `+= std::string_view`.
template <typename Out>
void appendEscaped(Out& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run of plain bytes in one step.
    size_t run = i;
    while (run < s.size() && kPlain.plain[static_cast<unsigned char>(s[run])]) run++;
    if (run > i) {
      out += s.substr(i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += std::string_view("\\\"");
          break;
        case '\\':
          out += std::string_view("\\\\");
          break;
        case '\n':
          out += std::string_view("\\n");
          break;
        case '\r':
          out += std::string_view("\\r");
          break;
        case '\t':
          out += std::string_view("\\t");
          break;
        default:  // other control bytes and < > &
          out += std::string_view("\\u00"), out += hex[c >> 4], out += hex[c & 15];
      }
      i++;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {  // invalid byte: one replacement character for it
      // These three bytes are U+FFFD in UTF-8. Moving on by one byte lets decoding pick up again
      // at the next valid character.
      out += std::string_view("\xEF\xBF\xBD");
      i++;
      continue;
    }
    // Both separators are legal in JSON, but older JavaScript ends a line at them inside a string
    // literal.
    if (cp == 0x2028 || cp == 0x2029) {
      out += std::string_view(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out += s.substr(i, n);
    }
    i += n;
  }
  out += '"';
}

}  // namespace

// The writer's buffer as an output of appendEscaped.
struct JsonWriter::Sink {
  // Refers to the writer without owning it, so a Sink must not outlive the call that made it.
  JsonWriter& w;
  void operator+=(char c) { w.Put(c); }
  void operator+=(std::string_view s) { w.Put(s); }
};

// Zero indent means compact output. Otherwise the margin is the open containers plus depth_, times
// the indent: two open containers, depth_ 0 and indent 2 give four spaces.
void JsonWriter::NewLine() {
  if (indent_ == 0) return;
  Put('\n');
  for (size_t n = (has_member_.size() + depth_) * static_cast<size_t>(indent_); n > 0; n--)
    Put(' ');
}

// Called before each key and value. A value right after its key needs no separator, and one
// outside any container has nothing to be separated from. Elsewhere a comma goes before all but
// the first member, and has_member_ records that the container is no longer empty.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) Put(',');
  has_member_.back() = 1;
  NewLine();
}

void JsonWriter::BeginObject() {
  BeforeValue();
  Put('{');
  has_member_.push_back(false);
}

// The entry is popped before NewLine so that the closing brace lines up one level further out. An
// object without members stays "{}" on one line. Calling this with no container open is undefined,
// since back() needs an entry.
void JsonWriter::EndObject() {
  bool had = has_member_.back();
  has_member_.pop_back();
  if (had) NewLine();
  Put('}');
  AfterValue();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  Put('[');
  has_member_.push_back(false);
}

void JsonWriter::EndArray() {
  bool had = has_member_.back();
  has_member_.pop_back();
  if (had) NewLine();
  Put(']');
  AfterValue();
}

// The comma and line break belong to the key; after_key_ then tells the next BeforeValue to add
// neither. Exactly one value must follow.
void JsonWriter::DynamicKey(std::string_view key) {
  BeforeValue();
  Sink sink{*this};
  appendEscaped(sink, key);
  Put(indent_ ? std::string_view(": ") : std::string_view(":"));
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  Sink sink{*this};
  appendEscaped(sink, s);
  AfterValue();
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  AfterValue();
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  AfterValue();
}

void JsonWriter::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {  // JSON has no such numbers
    Put(std::string_view("null"));
  } else {
    // Fixed form can be long: the largest double has 309 digits, and 5e-324 takes 326 characters.
    char buf[400];
    // Shortest text that reads back as the same number, in plain decimal form.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    Put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
  AfterValue();
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  Put(v ? std::string_view("true") : std::string_view("false"));
  AfterValue();
}

void JsonWriter::Null() {
  BeforeValue();
  Put(std::string_view("null"));
  AfterValue();
}

// The text goes in unchecked and counts as one value for the commas, so it must be one complete
// JSON value.
void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  Put(json);
  AfterValue();
}

void JsonWriter::AppendString(std::string& out, std::string_view s) {
  // Room for the text and two quotes; escapes may still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  appendEscaped(out, s);
}

namespace {

// With `whole` unset, "{} x" yields the empty object; with it set, the same text is an error.
Result<boost::json::value> ParseJsonText(std::string_view text, bool whole) {
  boost::json::parser p;
  boost::system::error_code ec;
  // write_some stops after the first complete value and ignores the rest;
  // write also refuses anything but white space after it ("extra data").
  if (whole)
    p.write(text.data(), text.size(), ec);
  else
    p.write_some(text.data(), text.size(), ec);
  if (ec) {
    // Empty or blank input gets its own message; other faults carry the parser's.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return {{}, Error::New("unexpected end of JSON input")};
    }
    return {{}, Error::New(fmt::format("invalid JSON: {}", ec.message()))};
  }
  return {p.release(), {}};
}

}  // namespace

Result<boost::json::value> ParseJson(std::string_view text) { return ParseJsonText(text, false); }

Result<boost::json::value> ParseWholeJson(std::string_view text) {
  return ParseJsonText(text, true);
}

// Containers recurse through the same Begin, key and End calls an outside caller would use, so a
// parsed tree can be written as one member of a larger document with its commas and indent right.
void JsonWriter::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Null();
      break;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      Double(v.get_double());
      break;
    case boost::json::kind::string:
      String(v.get_string());
      break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      EndArray();
      break;
    case boost::json::kind::object:
      BeginObject();
      for (const auto& kv : v.get_object()) {
        DynamicKey(kv.key());
        Value(kv.value());
      }
      EndObject();
      break;
  }
}

// An exact match wins wherever it stands in the object. Failing that, the first key EqualFold
// accepts is taken. The pointer refers into `obj` and is valid only while that member is.
const boost::json::value* FindKey(const boost::json::object& obj, std::string_view key) {
  if (const auto* v = obj.if_contains(key)) return v;
  for (const auto& kv : obj) {
    if (EqualFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

static const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// Numbers show their value as well, so 3000000000 read into an int field "port" gives "cannot
// unmarshal number 3000000000 into field port of type int".
Error JsonTypeError(const boost::json::value& v, std::string_view field, std::string_view type) {
  std::string kind = KindName(v);
  if (v.is_number()) kind = "number " + boost::json::serialize(v);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", kind, field, type);
}

Error JsonValueTypeError(const boost::json::value& v, std::string_view type) {
  // Here Boost's own kind name is used, so a number appears as int64, uint64 or double.
  return Errorf("json: cannot unmarshal {} into value of type {}",
                std::string_view(boost::json::to_string(v.kind())), type);
}

Error JsonToString(const boost::json::value& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return JsonTypeError(v, field, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Error JsonToInt64(const boost::json::value& v, std::string_view field, int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64()) {
    // Above INT64_MAX the cast would not keep the value, so it is refused.
    if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return JsonTypeError(v, field, "int64");
    out = static_cast<int64_t>(v.get_uint64());
    return {};
  }
  if (v.is_double()) {
    // Integers written with an exponent or ".0" are whole numbers; fractions are refused.
    double d = v.get_double();
    // 1e3 passes as 1000 and 1.5 fails the trunc test. The bound lies just under 2^63, which keeps
    // the cast defined; NaN and the infinities fail one test or the other.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return JsonTypeError(v, field, "int64");
}

Error JsonToInt(const boost::json::value& v, std::string_view field, int& out) {
  int64_t x = 0;
  // The inner error names int64, so it is replaced by one naming the type asked for.
  if (Error e = JsonToInt64(v, field, x)) return JsonTypeError(v, field, "int");
  if (x < INT32_MIN || x > INT32_MAX) return JsonTypeError(v, field, "int");
  out = static_cast<int>(x);
  return {};
}

Error JsonToTime(const boost::json::value& v, std::string_view field, base::Time& out) {
  if (!v.is_string()) return JsonTypeError(v, field, "time.Time");
  auto [t, err] = base::Time::ParseRfc3339(std::string_view(v.get_string()));
  // A malformed time returns the parser's error as it is, without the field name.
  if (err) return err;
  out = t;
  return {};
}

Error JsonToBool(const boost::json::value& v, std::string_view field, bool& out) {
  if (!v.is_bool()) return JsonTypeError(v, field, "bool");
  out = v.get_bool();
  return {};
}

Error JsonToDouble(const boost::json::value& v, std::string_view field, double& out) {
  if (!v.is_number()) return JsonTypeError(v, field, "float64");
  // Integers convert too; beyond 2^53 they may be rounded.
  out = v.to_number<double>();
  return {};
}

// A missing key and a null both count as success and leave `out` alone, so a default set
// beforehand survives. The other overloads do the same, except that the optional one treats null
// differently.
Error JsonReader::Get(std::string_view key, std::string& out) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return {};
  return JsonToString(*v, key, out);
}

Error JsonReader::Get(std::string_view key, int64_t& out) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return {};
  return JsonToInt64(*v, key, out);
}

Error JsonReader::Get(std::string_view key, int& out) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return {};
  return JsonToInt(*v, key, out);
}

Error JsonReader::Get(std::string_view key, bool& out) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return {};
  return JsonToBool(*v, key, out);
}

Error JsonReader::Get(std::string_view key, double& out) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return {};
  return JsonToDouble(*v, key, out);
}

Error JsonReader::Get(std::string_view key, std::optional<int64_t>& out) const {
  const auto* v = Find(key);
  if (!v) return {};
  // Null clears the value while a missing key keeps it, so a caller can tell "unset this" from
  // "not mentioned".
  if (v->is_null()) {
    out.reset();
    return {};
  }
  int64_t x = 0;
  if (Error e = JsonToInt64(*v, key, x)) return e;
  out = x;
  return {};
}

Error JsonReader::Get(std::string_view key, std::vector<std::string>& out) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return JsonTypeError(*v, key, "[]string");
  // Collected aside, so a bad element halfway leaves `out` as it was. A null element is an error
  // here, unlike a null list.
  std::vector<std::string> r;
  for (const auto& e : v->get_array()) {
    std::string s;
    if (Error err = JsonToString(e, key, s)) return err;
    r.push_back(std::move(s));
  }
  out = std::move(r);
  return {};
}

Error JsonReader::Get(std::string_view key, std::vector<int64_t>& out) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return JsonTypeError(*v, key, "[]int64");
  // The same rule as for strings: the list is replaced whole or not at all. Elements follow
  // JsonToInt64, so 2.0 is accepted as 2.
  std::vector<int64_t> r;
  for (const auto& e : v->get_array()) {
    int64_t x = 0;
    if (Error err = JsonToInt64(e, key, x)) return err;
    r.push_back(x);
  }
  out = std::move(r);
  return {};
}

Error JsonReader::Get(std::string_view key, base::Time& out) const {
  const auto* v = Find(key);
  if (!v || v->is_null()) return {};
  return JsonToTime(*v, key, out);
}

}  // namespace base
