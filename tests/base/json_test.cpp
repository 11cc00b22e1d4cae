/*
 * Checks the JSON writer against exact expected text, compact and indented, and parses its output
 * back where it is too long to spell out. The reader works on objects that ParseJson produced: Get
 * returns an error that tests true on failure and fills the variable passed to it on success. The
 * two parse functions run over tables of texts and differ in how they treat what follows the first
 * value.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <optional>
#include <vector>

namespace base {
namespace {

using namespace std::chrono;

// A record with every kind of field the program writes.
struct Sample {
  int64_t id = 7;
  std::string text = "a<b>&c \"q\" \\ \n\t\x01";
  // \xff and \xfe cannot occur in UTF-8, and each must come out as its own U+FFFD. The last three
  // bytes are valid, U+2028, and are written as an escape.
  std::string invalid = "ok\xff\xfe end \xe2\x80\xa8";
  std::string omitted;  // left out when empty
  std::optional<int64_t> app;
  std::vector<int64_t> empty_list;  // [] rather than null
  std::vector<std::string>* null_list = nullptr;
  bool flag = true;
  double cpu = 12.5;
  // The instant is in UTC with the offset in seconds beside it: 16:36:11.042 with 7200 prints as
  // 18:36:11.042+02:00.
  Time at = Time(sys_days{2026y / 8 / 19} + 16h + 36min + 11s + 42ms, 2 * 3600);

  // The order of these calls is the order of the output; the writer adds commas and indentation
  // itself. Field writes a name and its value, while Key writes only the name and needs a value,
  // array or object after it.
  void WriteJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("id", id);
    w.Field("text", text);
    w.Field("invalid", invalid);
    if (!omitted.empty()) w.Field("omitted", omitted);
    w.Key("application");
    app ? w.Int(*app) : w.Null();
    w.Key("list");
    w.BeginArray();
    for (int64_t v : empty_list) w.Int(v);
    w.EndArray();
    w.Key("null_list");
    if (null_list == nullptr) w.Null();
    w.Key("nested");
    w.BeginObject();
    w.Field("flag", flag);
    w.Field("cpu", cpu);
    w.Key("ids");
    w.BeginArray();
    w.Int(1), w.Int(-2);
    w.EndArray();
    w.EndObject();
    w.Field("timestamp", at);
    w.EndObject();
  }
};

TEST(JsonWriter, CompactIsByteExact) {
  EXPECT_EQ(ToJson(Sample{}), R"({"id":7,"text":"a\u003cb\u003e\u0026c \"q\" \\ \n\t\u0001",)"
                              "\"invalid\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD end \\u2028\","
                              R"("application":null,"list":[],"null_list":null,)"
                              R"("nested":{"flag":true,"cpu":12.5,"ids":[1,-2]},)"
                              R"("timestamp":"2026-08-19T18:36:11.042+02:00"})");
}

TEST(JsonWriter, IndentedLikeTheConfigurationFile) {
  Sample s;
  s.text = "x";
  s.invalid = "y";
  s.at = Time(sys_days{2026y / 1 / 2}, 0);
  EXPECT_EQ(ToJson(s, 2),
            "{\n"
            "  \"id\": 7,\n"
            "  \"text\": \"x\",\n"
            "  \"invalid\": \"y\",\n"
            "  \"application\": null,\n"
            "  \"list\": [],\n"
            "  \"null_list\": null,\n"
            "  \"nested\": {\n"
            "    \"flag\": true,\n"
            "    \"cpu\": 12.5,\n"
            "    \"ids\": [\n"
            "      1,\n"
            "      -2\n"
            "    ]\n"
            "  },\n"
            "  \"timestamp\": \"2026-01-02T00:00:00Z\"\n"
            "}");
}

TEST(JsonWriter, NumbersArePlainDecimals) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"}, {1e21, "1000000000000000000000"}, {0.000001, "0.000001"}, {-3.25, "-3.25"}};
  for (const Case& c : cases) {
    std::string out;
    JsonWriter w(out);
    // The text is read while w is still alive, so a bare number must count as a finished top-level
    // value.
    w.Double(c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

// The writer gathers text in a buffer of its own: whatever crosses the
// buffer's edge, and values longer than it, must come out whole and in
// order, and a finished top-level value is in the output while the writer
// still lives.
TEST(JsonWriter, LongOutputsAcrossTheBufferAreWhole) {
  std::string out;
  JsonWriter w(out, 2);
  const std::string long_text(5000, 'x');
  w.BeginArray();
  for (int i = 0; i < 3000; i++) {
    w.BeginObject();
    w.Field("i", i);
    // Odd records get a key that needs escaping, such as <name "1">, even ones a plain key such as
    // n2. The long value goes to records 0, 500 and so on up to 2500.
    w.DynamicKey(i % 2 ? "<name \"" + std::to_string(i) + "\">" : "n" + std::to_string(i));
    w.String(i % 500 == 0 ? long_text : "v\u2028<" + std::to_string(i));
    w.EndObject();
  }
  w.EndArray();
  auto [v, err] = ParseJson(out);
  ASSERT_FALSE(err) << err.Text();
  const auto& a = v.as_array();
  ASSERT_EQ(a.size(), 3000u);
  for (int i = 0; i < 3000; i++) {
    const auto& o = a[i].as_object();
    ASSERT_EQ(o.at("i").as_int64(), i);
    std::string key = i % 2 ? "<name \"" + std::to_string(i) + "\">" : "n" + std::to_string(i);
    ASSERT_EQ(o.at(key).as_string(), i % 500 == 0 ? long_text : "v\u2028<" + std::to_string(i))
        << i;
  }
  EXPECT_EQ(out.find('<'), std::string::npos);  // escaped, keys too
  EXPECT_EQ(out.back(), ']');
}

// "Name" comes before "name" in the text, so taking the first match regardless of case would give
// "upper". "id" has no exact match and falls back to "ID".
TEST(JsonReader, KeysExactThenCaseInsensitive) {
  auto [v, err] = ParseJson(R"({"Name":"upper","name":"exact","ID":5})");
  ASSERT_FALSE(err) << err.Text();
  JsonReader r(v.as_object());
  std::string name;
  int64_t id = 0;
  EXPECT_FALSE(r.Get("name", name));
  EXPECT_FALSE(r.Get("id", id));
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(id, 5);
  // An absent key is no error and leaves the variable untouched, so a caller can preset a default.
  std::string absent = "kept";
  EXPECT_FALSE(r.Get("missing", absent));
  EXPECT_EQ(absent, "kept");
}

TEST(JsonReader, TypeErrors) {
  auto [v, err] = ParseJson(R"({"id":1.5,"name":3,"flag":"yes","whole":2.0,"big":1e3})");
  ASSERT_FALSE(err);
  JsonReader r(v.as_object());
  int64_t id = 0;
  std::string name;
  bool flag = false;
  EXPECT_EQ(r.Get("id", id).Text(),
            "json: cannot unmarshal number 1.5E0 into field id of type int64");
  EXPECT_TRUE(r.Get("name", name));
  EXPECT_TRUE(r.Get("flag", flag));
  // The value decides, not the spelling: 2.0 and 1e3 are whole numbers and accepted, while 1.5
  // above has a fraction and is refused.
  int64_t whole = 0, big = 0;
  EXPECT_FALSE(r.Get("whole", whole));
  EXPECT_FALSE(r.Get("big", big));
  EXPECT_EQ(whole, 2);
  EXPECT_EQ(big, 1000);
}

// Text after the first complete value is ignored, so [1,2]garbage gives [1,2]; a value cut off
// midway is still an error.
TEST(ParseJson, FirstValueOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* want;  // serialized value when ok
  } cases[] = {
      {R"({"a":1} {"a":2})", true, R"({"a":1})"},
      {R"([1,2]garbage)", true, "[1,2]"},
      {"  ", false, ""},
      {"", false, ""},
      {R"({"a":)", false, ""},
      {"nul", false, ""},
  };
  for (const Case& c : cases) {
    auto [v, err] = ParseJson(c.text);
    EXPECT_EQ(!err, c.ok) << c.text << " " << err.Text();
    if (c.ok) {
      EXPECT_EQ(boost::json::serialize(v), c.want) << c.text;
    }
  }
  EXPECT_EQ(ParseJson("").err.Text(), "unexpected end of JSON input");
}

TEST(ParseWholeJson, OneValueWithWhiteSpaceAround) {
  struct Case {
    const char* text;
    const char* want;  // serialized value, or the error's text
  } cases[] = {
      {" {\"a\":1}\n\t\r\n ", R"({"a":1})"},
      {"[1,2]", "[1,2]"},
      {R"({"a":1} {"a":2})", "invalid JSON: extra data"},
      {"[1,2]garbage", "invalid JSON: extra data"},
      {"{\"a\":1}\n}", "invalid JSON: extra data"},
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto [v, err] = ParseWholeJson(c.text);
    // One column serves both outcomes: the error's text on failure, the serialized value
    // otherwise.
    EXPECT_EQ(err ? err.Text() : boost::json::serialize(v), c.want) << c.text;
  }
  EXPECT_TRUE(ParseWholeJson(R"({"a":)").err.Text().starts_with("invalid JSON: "));
}

}  // namespace
}  // namespace base
