// JSON for every record of the program. The writer keeps field order, writes
// exactly the keys a record writes (so omitted keys are simply not written),
// escapes <, > and & (and U+2028/U+2029) as \u003c etc., replaces invalid
// UTF-8 with U+FFFD and writes numbers as plain decimals; with an indent it
// lays the value out one member per line. The reader parses with Boost.JSON,
// takes only the first JSON value of a text, and looks keys up exactly first
// and then without regard to letter case. Not thread-safe; one per encode.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base {

class JsonWriter {
 public:
  // indent: blanks per nesting level; 0 writes everything on one line.
  explicit JsonWriter(std::string& out, int indent = 0) : out_(out), indent_(indent) {
    has_member_.reserve(16);
  }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The next value is this member's.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  void Time(const base::Time& t) { String(t.Rfc3339()); }
  // An already encoded JSON value, written as it is.
  void Raw(std::string_view json);
  // A parsed value, written with this writer's escaping and layout.
  void Value(const boost::json::value& v);

  // Key and value in one call.
  void Field(std::string_view key, std::string_view s) { Key(key), String(s); }
  void Field(std::string_view key, const char* s) { Key(key), String(s); }
  void Field(std::string_view key, const std::string& s) { Key(key), String(s); }
  void Field(std::string_view key, int64_t v) { Key(key), Int(v); }
  void Field(std::string_view key, int v) { Key(key), Int(v); }
  void Field(std::string_view key, uint64_t v) { Key(key), Uint(v); }
  void Field(std::string_view key, double v) { Key(key), Double(v); }
  void Field(std::string_view key, bool v) { Key(key), Bool(v); }
  void Field(std::string_view key, const base::Time& t) { Key(key), Time(t); }

  // Appends s as a JSON string literal (quotes included) to out.
  static void AppendString(std::string& out, std::string_view s);

 private:
  void BeforeValue();
  void NewLine();

  std::string& out_;
  int indent_;
  // One entry per open container: whether it already holds a member.
  std::vector<uint8_t> has_member_;
  bool after_key_ = false;
};

// Encodes a record that has `void WriteJson(base::JsonWriter&) const`.
template <typename T>
std::string ToJson(const T& v, int indent = 0) {
  std::string out;
  JsonWriter w(out, indent);
  v.WriteJson(w);
  return out;
}

// Parses the first JSON value of `text`; anything after it is ignored. Empty
// text (or only white space) is an error.
Result<boost::json::value> ParseJson(std::string_view text);

// A member of `obj`: the exact key, else the first key equal without regard
// to ASCII letter case. nullptr when there is none.
const boost::json::value* FindKey(const boost::json::object& obj, std::string_view key);

// Typed reads of one member for decoders. A missing key (or JSON null) leaves
// `out` unchanged and succeeds; a value of the wrong type fails with
// "json: cannot unmarshal <kind> into field <key> of type <type>".
class JsonReader {
 public:
  explicit JsonReader(const boost::json::object& obj) : obj_(obj) {}
  const boost::json::object& Object() const { return obj_; }
  const boost::json::value* Find(std::string_view key) const { return FindKey(obj_, key); }

  Error Get(std::string_view key, std::string& out) const;
  Error Get(std::string_view key, int64_t& out) const;
  Error Get(std::string_view key, int& out) const;
  Error Get(std::string_view key, bool& out) const;
  Error Get(std::string_view key, double& out) const;
  Error Get(std::string_view key, std::optional<int64_t>& out) const;
  Error Get(std::string_view key, std::vector<std::string>& out) const;
  Error Get(std::string_view key, std::vector<int64_t>& out) const;
  Error Get(std::string_view key, base::Time& out) const;

 private:
  const boost::json::object& obj_;
};

// Conversions of one JSON value, with the same error texts; `field` names
// the value in the error.
Error JsonToString(const boost::json::value& v, std::string_view field, std::string& out);
Error JsonToInt64(const boost::json::value& v, std::string_view field, int64_t& out);
Error JsonToBool(const boost::json::value& v, std::string_view field, bool& out);
Error JsonToDouble(const boost::json::value& v, std::string_view field, double& out);
// "json: cannot unmarshal <kind of v> into field <field> of type <type>"
Error JsonTypeError(const boost::json::value& v, std::string_view field, std::string_view type);

}  // namespace base
