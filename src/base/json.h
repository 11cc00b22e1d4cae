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
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base {

// A member name known when the program is built, checked then to need no
// escaping: writing it is a plain copy. Names made at run time go through
// JsonWriter::DynamicKey.
class JsonKey {
 public:
  template <size_t N>
  consteval JsonKey(const char (&s)[N]) : text_(s, N - 1) {  // NOLINT: literals convert
    for (size_t i = 0; i + 1 < N; i++) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        throw "a member name that needs escaping";
      }
    }
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class JsonWriter {
 public:
  // indent: blanks per nesting level; 0 writes everything on one line.
  // depth: the nesting level the value will stand at when it is inserted
  // into a larger text with Raw (its lines are indented for that place).
  explicit JsonWriter(std::string& out, int indent = 0, int depth = 0)
      : out_(out), indent_(indent), depth_(static_cast<size_t>(depth)) {
    has_member_.reserve(16);
  }
  ~JsonWriter() { Flush(); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // The text is gathered in a small buffer of the writer's own (appending to
  // a std::string byte by byte costs a library call each) and moved to the
  // output after every complete top-level value, on Flush and at the end.
  void Flush() {
    if (len_) out_.append(buf_, len_), len_ = 0;
  }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The next value is this member's.
  void Key(JsonKey key) {
    BeforeValue();
    Put('"');
    Put(key.text());
    Put(indent_ ? std::string_view("\": ") : std::string_view("\":"));
    after_key_ = true;
  }
  // The same for a name known only at run time (escaped as needed).
  void DynamicKey(std::string_view key);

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
  void Field(JsonKey key, std::string_view s) { Key(key), String(s); }
  void Field(JsonKey key, const char* s) { Key(key), String(s); }
  void Field(JsonKey key, const std::string& s) { Key(key), String(s); }
  void Field(JsonKey key, int64_t v) { Key(key), Int(v); }
  void Field(JsonKey key, int v) { Key(key), Int(v); }
  void Field(JsonKey key, uint64_t v) { Key(key), Uint(v); }
  void Field(JsonKey key, double v) { Key(key), Double(v); }
  void Field(JsonKey key, bool v) { Key(key), Bool(v); }
  void Field(JsonKey key, const base::Time& t) { Key(key), Time(t); }

  // Appends s as a JSON string literal (quotes included) to out.
  static void AppendString(std::string& out, std::string_view s);

 private:
  void BeforeValue();
  void NewLine();
  // After a value: a complete top-level value goes to the output.
  void AfterValue() {
    if (has_member_.empty()) Flush();
  }
  void Put(char c) {
    if (len_ == sizeof buf_) Flush();
    buf_[len_++] = c;
  }
  void Put(std::string_view s) {
    if (s.size() > sizeof buf_ - len_) {
      Flush();
      if (s.size() > sizeof buf_) return (void)out_.append(s);
    }
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
  }
  struct Sink;

  std::string& out_;
  int indent_;
  size_t depth_;
  // One entry per open container: whether it already holds a member.
  std::vector<uint8_t> has_member_;
  bool after_key_ = false;
  size_t len_ = 0;
  char buf_[2048];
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
// Parses a text that is one JSON value, white space around it allowed;
// anything else after it is the error "invalid JSON: extra data". For a
// file that must be taken whole (the configuration), not for request
// bodies.
Result<boost::json::value> ParseWholeJson(std::string_view text);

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
// A whole number that fits an int; every failure names the type "int".
Error JsonToInt(const boost::json::value& v, std::string_view field, int& out);
Error JsonToBool(const boost::json::value& v, std::string_view field, bool& out);
Error JsonToDouble(const boost::json::value& v, std::string_view field, double& out);
// An RFC 3339 string; the parser's error for a string that is not one.
Error JsonToTime(const boost::json::value& v, std::string_view field, base::Time& out);
// "json: cannot unmarshal <kind of v> into field <field> of type <type>"
Error JsonTypeError(const boost::json::value& v, std::string_view field, std::string_view type);
// "json: cannot unmarshal <kind of v> into value of type <type>", for a
// whole value (a body or a record) of the wrong kind.
Error JsonValueTypeError(const boost::json::value& v, std::string_view type);

}  // namespace base
