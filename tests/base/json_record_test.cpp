/*
 * Exercises the record codecs that FFV_JSON_RECORD derives from a member list: the record types
 * come first, then helpers that encode and decode them, then the tests. Reading goes from text
 * through ParseJson to ReadRecord, which fills a record or returns an error; writing goes through
 * a JsonWriter into a string. Several tables hold either an error text or a rendering of the
 * record in one expected string, so success and failure share a loop.
 */
#include "base/json_record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base::json {
namespace {

using namespace std::chrono;

// Written as its number and range checked on read against int8_t: 200 is refused as int8, while a
// string is refused as int64.
enum class Code : int8_t { Zero = 0, Three = 3 };

// A record declared with its own form only.
struct Inner {
  int64_t Id = 0;
  std::string Name;
};
// The first group gives the field and type named when the whole value has the wrong kind: a string
// in place of an Inner reports "field inner of type Inner", even when the member holding it is
// called "opt".
FFV_JSON_RECORD(Inner, ("inner", "Inner"), (Id, "id"), (Name, "name"))

// A record with codecs of its own, which the generic walk calls.
struct Hand {
  int64_t N = 0;
  void WriteJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("hand", N);
    w.EndObject();
  }
  static Error FromJson(const boost::json::value& v, Hand& out) {
    // get_object requires an object, so the kind is checked first. This text reaches the caller of
    // the outer read unchanged, with no member name added.
    if (!v.is_object()) return Error::New("hand: not an object");
    return JsonReader(v.get_object()).Get("hand", out.N);
  }
};

// Every member form, every policy.
struct Outer {
  std::string Text;
  int Small = 0;
  // A negative number is not refused on read: -1 becomes 18446744073709551615. A value of the
  // wrong kind is reported as int64, not as an unsigned type.
  uint64_t Big = 0;
  double Cpu = 0;
  bool Flag = false;
  Time At;
  Code C = Code::Zero;
  std::string Omitted;
  bool OmittedFlag = false;
  std::optional<int64_t> App;
  std::vector<std::string> Tags;
  // Unset and empty are kept apart: nullopt is written as null and an empty vector as [], whereas
  // the plain vector Tags gives [] when empty.
  std::optional<std::vector<int64_t>> Ids;
  std::optional<Inner> Opt;
  std::shared_ptr<const Inner> Ptr;
  std::vector<Inner> List;
  // Emptiness is judged by the optional and not by its content: an unset one is dropped, but one
  // holding Inner{} is written as {"id":0,"name":""}.
  std::optional<Inner> OptOmitted;
  Hand H;
  // Absent from the declaration below, so writing skips it, an "unlisted" key in the input is
  // ignored, and ReadRecordOver leaves its value alone.
  std::string Unlisted = "never in the text";
};
// Keys are written in the order listed here, so moving an entry changes the strings the write
// tests expect.
FFV_JSON_RECORD(Outer, ("outer", "Outer"), (Text, "text"), (Small, "small"), (Big, "big"),
                (Cpu, "cpu"), (Flag, "flag"), (At, "at"), (C, "code"),
                (Omitted, "omitted", kOmitEmpty), (OmittedFlag, "omitted_flag", kOmitEmpty),
                (App, "application"), (Tags, "tags"), (Ids, "ids"), (Opt, "opt"), (Ptr, "ptr"),
                (List, "list"), (OptOmitted, "opt_omitted", kOmitEmpty), (H, "h"))

// A record that names itself as a whole value and takes null as empty.
struct Loose {
  // Neither zero nor the 1 that the tests start from, so a result of 5 can only come from the
  // default.
  int64_t X = 5;
};
// With an empty name, a wrong kind reports "into value of type Loose" and no field. kNullIsEmpty
// lets null succeed as an object without keys would.
FFV_JSON_RECORD(Loose, ("", "Loose", kNullIsEmpty), (X, "x"))

// A list with a decoder of its own beside its element type.
struct Special {
  int64_t V = 0;
};
FFV_JSON_RECORD(Special, ("special", "Special"), (V, "v"))
[[maybe_unused]] Error FromJson(const boost::json::value& v, std::vector<Special>& out) {
  if (!v.is_array()) return JsonTypeError(v, "specials", "[]Special");
  // Sizes the list from the input but ignores the elements. A V of 1 therefore proves that this
  // decoder ran, since reading {} through the Special declaration would give 0.
  out.assign(v.get_array().size(), Special{1});
  return {};
}
struct WithList {
  std::vector<Special> L;
};
FFV_JSON_RECORD(WithList, ("with", "WithList"), (L, "l"))

// A record whose codecs are its members, defined from the declaration.
struct Member {
  int64_t Id = 0;
  // Both codecs are only declared here; FFV_JSON_CODEC defines them from the member list, so it
  // has to follow the record declaration.
  void WriteJson(JsonWriter& w) const;
  static Error FromJson(const boost::json::value& v, Member& out);
};
FFV_JSON_RECORD(Member, ("member", "Member"), (Id, "id"))
FFV_JSON_CODEC(Member)

// A stored record that reads from zero values, with the rarer forms.
struct Stored {
  // The non-zero defaults here and in Name make kFromZero visible: reading {} gives false and an
  // empty string, not true and "default".
  bool On = true;
  std::string Name = "default";
  // Written as null whatever the input held; even an object given for it is ignored without an
  // error.
  std::nullptr_t Always = nullptr;
  boost::json::value Raw;
  int8_t Narrow = 0;
};
FFV_JSON_RECORD(Stored, ("stored", "Stored", kFromZero), (On, "on"), (Name, "name"),
                (Always, "always"), (Raw, "raw"), (Narrow, "narrow"))

// Maps are written only.
struct Fields {
  std::map<std::string, std::string> Map;
};
FFV_JSON_RECORD(Fields, ("", "Fields"), (Map, "fields"))

// The record ReadRecord makes of `input` (which must parse), or the text of
// its error (then the record is not to be looked at).
template <typename T>
std::pair<T, std::string> Read(std::string_view input, T start = T{}) {
  auto [v, perr] = ParseJson(input);
  if (perr) return {std::move(start), "parse error: " + perr.Text()};
  // `start` may hold values of the caller's, which lets a test show that ReadRecord drops them:
  // Loose{1} read from null ends with X at 5.
  Error e = ReadRecord(v, start);
  return {std::move(start), e ? e.Text() : ""};
}

// An indent of 0 gives the compact text that most expectations are written in.
std::string Encode(const Outer& v, int indent = 0) {
  std::string out;
  JsonWriter w(out, indent);
  WriteRecord(w, v);
  return out;
}

// Gives each listed member a value unlike its default, so one that is lost in writing or reading
// shows up as a difference.
Outer Full() {
  Outer o;
  o.Text = "a<b>&\"c\"";
  o.Small = -7;
  // Below the int64 maximum of 9223372036854775807, yet far above 2^53, past which a double can no
  // longer hold every integer exactly.
  o.Big = 9000000000000000000u;
  o.Cpu = 12.5;
  o.Flag = true;
  // The time point is in UTC and the second argument is the offset in seconds: 16:36:11.042 plus
  // 7200 s is written as 18:36:11.042+02:00.
  o.At = Time(sys_days{2026y / 8 / 19} + 16h + 36min + 11s + 42ms, 2 * 3600);
  o.C = Code::Three;
  o.Omitted = "here";
  o.OmittedFlag = true;
  o.App = 4;
  o.Tags = {"x", "y"};
  o.Ids = std::vector<int64_t>{};
  o.Opt = Inner{1, "one"};
  o.Ptr = std::make_shared<const Inner>(Inner{2, "two"});
  o.List = {Inner{3, "three"}};
  o.OptOmitted = Inner{};
  o.H.N = 9;
  return o;
}

TEST(JsonRecord, WritesEveryFormInDeclaredOrder) {
  // The three kOmitEmpty keys are missing from this text, while other empty members still appear
  // as null, [], "" or zero.
  EXPECT_EQ(Encode(Outer{}),
            R"({"text":"","small":0,"big":0,"cpu":0,"flag":false,"at":"1970-01-01T00:00:00Z",)"
            R"("code":0,"application":null,"tags":[],"ids":null,"opt":null,"ptr":null,)"
            R"("list":[],"h":{"hand":0}})");
  EXPECT_EQ(Encode(Full()),
            R"({"text":"a\u003cb\u003e\u0026\"c\"","small":-7,"big":9000000000000000000,)"
            R"("cpu":12.5,"flag":true,"at":"2026-08-19T18:36:11.042+02:00","code":3,)"
            R"("omitted":"here","omitted_flag":true,"application":4,"tags":["x","y"],"ids":[],)"
            R"("opt":{"id":1,"name":"one"},"ptr":{"id":2,"name":"two"},)"
            R"("list":[{"id":3,"name":"three"}],"opt_omitted":{"id":0,"name":""},)"
            R"("h":{"hand":9}})");
}

TEST(JsonRecord, WritesTheSameBytesAsTheHandWrittenCalls) {
  Outer o = Full();
  std::string want;
  {
    JsonWriter w(want, 2);
    // At an indent of 2 the comparison covers line breaks and spacing as well, which the compact
    // expectations cannot show.
    w.BeginObject();
    w.Field("text", o.Text), w.Field("small", o.Small), w.Field("big", o.Big);
    w.Field("cpu", o.Cpu), w.Field("flag", o.Flag), w.Field("at", o.At);
    w.Field("code", int64_t{3}), w.Field("omitted", o.Omitted), w.Field("omitted_flag", true);
    w.Field("application", *o.App);
    w.Key("tags");
    w.BeginArray(), w.String("x"), w.String("y"), w.EndArray();
    w.Key("ids");
    w.BeginArray(), w.EndArray();
    auto inner = [&](JsonKey key, const Inner& in) {
      w.Key(key);
      w.BeginObject(), w.Field("id", in.Id), w.Field("name", in.Name), w.EndObject();
    };
    inner("opt", *o.Opt);
    inner("ptr", *o.Ptr);
    w.Key("list");
    w.BeginArray();
    w.BeginObject(), w.Field("id", int64_t{3}), w.Field("name", "three"), w.EndObject();
    w.EndArray();
    w.Key("opt_omitted");
    w.BeginObject(), w.Field("id", int64_t{0}), w.Field("name", ""), w.EndObject();
    w.Key("h");
    // Hand writes its own braces, so only the key is set beforehand.
    o.H.WriteJson(w);
    w.EndObject();
  }
  EXPECT_EQ(Encode(o, 2), want);
}

TEST(JsonRecord, WriteMembersLetsTheCallerWriteOneInPlace) {
  Inner in{1, "stored"};
  std::string out;
  {
    JsonWriter w(out);
    w.BeginObject();
    // Id comes from `in`; at Name's place the key is written and the lambda supplies just the
    // value, "live" instead of "stored". WriteMembers adds no braces, so the caller opens and
    // closes the object and can append "extra" to it.
    WriteMembers<Inner, &Inner::Name>(w, in, [&] { w.String("live"); });
    w.Field("extra", true);
    w.EndObject();
  }
  EXPECT_EQ(out, R"({"id":1,"name":"live","extra":true})");
}

TEST(JsonRecord, ReadsBackWhatItWrites) {
  Outer o = Full();
  auto [v, perr] = ParseJson(Encode(o));
  ASSERT_FALSE(perr);
  Outer back;
  back.Unlisted = "kept";
  Error e = ReadRecordOver(v, back);
  ASSERT_FALSE(e) << e.Text();
  // Comparing encodings covers the listed members without needing an equality operator on Outer.
  EXPECT_EQ(Encode(back), Encode(o));
  EXPECT_EQ(back.Unlisted, "kept");
}

// "<member>=<value>" for the member that `want` names ("text" otherwise).
std::string Shown(const Outer& o, std::string_view want) {
  // An error text has no '=' in these cases, so find gives npos and substr the whole string. If
  // such a read succeeds after all, the text member is shown and the mismatch is reported.
  std::string_view member = want.substr(0, want.find('='));
  if (member == "small") return "small=" + std::to_string(o.Small);
  if (member == "big") return "big=" + std::to_string(o.Big);
  if (member == "cpu") return "cpu=" + std::to_string(static_cast<int>(o.Cpu));
  if (member == "code") return "code=" + std::to_string(static_cast<int>(o.C));
  // Tells a list from null only; the elements are not shown.
  if (member == "ids") return o.Ids ? "ids=[]" : "ids=null";
  if (member == "ptr.name") return "ptr.name=" + (o.Ptr ? o.Ptr->Name : "<none>");
  return "text=" + o.Text;
}

TEST(JsonRecord, ReadsKeysAndValues) {
  // Integers are judged by value, not spelling: 2E0 and 1e3 are taken, while 1.5 is refused and
  // quoted as 1.5E0. The member's own range applies too: 3000000000 is over the int maximum of
  // 2147483647.
  struct Case {
    std::string input;
    std::string want;  // the record read, encoded, or the error text
  } cases[] = {
      // Whole values of the wrong kind.
      {"\"s\"", "json: cannot unmarshal string into field outer of type Outer"},
      {"null", "json: cannot unmarshal null into field outer of type Outer"},
      {"[1]", "json: cannot unmarshal array into field outer of type Outer"},
      // Keys: exact first, then without regard to case; unknown ones ignored.
      {R"({"TEXT":"upper"})", "text=upper"},
      {R"({"Text":"mixed","text":"exact"})", "text=exact"},
      {R"({"unlisted":"x","nope":1})", "text="},
      // Null and missing keep the defaults.
      {R"({"text":null,"tags":null,"opt":null,"list":null,"application":null})", "text="},
      // Scalars.
      {R"({"text":1})", "json: cannot unmarshal number 1 into field text of type string"},
      {R"({"small":1.5})", "json: cannot unmarshal number 1.5E0 into field small of type int"},
      {R"({"small":3000000000})",
       "json: cannot unmarshal number 3000000000 into field small of type int"},
      {R"({"small":"7"})", "json: cannot unmarshal string into field small of type int"},
      {R"({"small":2E0})", "small=2"},
      {R"({"big":1e3})", "big=1000"},
      {R"({"big":-1})", "big=18446744073709551615"},
      {R"({"big":true})", "json: cannot unmarshal bool into field big of type int64"},
      {R"({"cpu":"x"})", "json: cannot unmarshal string into field cpu of type float64"},
      {R"({"cpu":3})", "cpu=3"},
      {R"({"flag":1})", "json: cannot unmarshal number 1 into field flag of type bool"},
      {R"({"at":5})", "json: cannot unmarshal number 5 into field at of type time.Time"},
      {R"({"at":"today"})", "cannot parse \"today\" as a time"},
      {R"({"code":3})", "code=3"},
      {R"({"code":200})", "json: cannot unmarshal number 200 into field code of type int8"},
      {R"({"code":"x"})", "json: cannot unmarshal string into field code of type int64"},
      {R"({"application":0.5})",
       "json: cannot unmarshal number 5E-1 into field application of type int64"},
      // Lists.
      {R"({"tags":"x"})", "json: cannot unmarshal string into field tags of type []string"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number 1 into field tags of type string"},
      {R"({"ids":{}})", "json: cannot unmarshal object into field ids of type []int64"},
      {R"({"ids":[]})", "ids=[]"},
      {R"({"list":{}})", "json: cannot unmarshal object into field list of type []Inner"},
      {R"({"list":[null]})", "json: cannot unmarshal null into field inner of type Inner"},
      // Nested records: their own names in their errors.
      {R"({"opt":"x"})", "json: cannot unmarshal string into field inner of type Inner"},
      {R"({"ptr":{"id":"x"}})", "json: cannot unmarshal string into field id of type int64"},
      {R"({"ptr":{"NAME":"p"}})", "ptr.name=p"},
      {R"({"h":[]})", "hand: not an object"},
  };
  for (const auto& c : cases) {
    auto [o, got] = Read<Outer>(c.input);
    if (got.empty()) got = Shown(o, c.want);
    EXPECT_EQ(got, c.want) << c.input;
  }
}

TEST(JsonRecord, ReadStartsFromTheDefaultsAndReadOverFromTheValuesHeld) {
  auto [v, perr] = ParseJson("{}");
  ASSERT_FALSE(perr);
  // The order of the two reads matters: ReadRecordOver must run while X is still 1, because after
  // ReadRecord has set it to 5 a reset could not be told from a kept value.
  Loose l{1};
  ASSERT_FALSE(ReadRecordOver(v, l));
  EXPECT_EQ(l.X, 1);
  ASSERT_FALSE(ReadRecord(v, l));
  EXPECT_EQ(l.X, 5);
}

TEST(JsonRecord, StoredRecordsReadFromZeroAndKeepRawValues) {
  struct Case {
    const char* input;
    std::string want;  // the record read and written again, or the error text
  } cases[] = {
      {"{}", R"({"on":false,"name":"","always":null,"raw":null,"narrow":0})"},
      {R"({"on":true,"always":{"ignored":1},"raw":[1,"<"],"narrow":-128})",
       R"({"on":true,"name":"","always":null,"raw":[1,"\u003c"],"narrow":-128})"},
      {R"({"narrow":128})", "json: cannot unmarshal number 128 into field narrow of type int8"},
      {R"({"narrow":"1"})", "json: cannot unmarshal string into field narrow of type int64"},
  };
  for (const auto& c : cases) {
    auto [st, got] = Read<Stored>(c.input);
    if (got.empty()) {
      // On success the empty error string serves as the output buffer, so `got` ends as either the
      // error or the record written again.
      JsonWriter w(got);
      WriteRecord(w, st);
    }
    EXPECT_EQ(got, c.want) << c.input;
  }
}

TEST(JsonRecord, MapsAreWrittenInKeyOrderWithEscapedKeys) {
  Fields f;
  // Listed with b first, but std::map sorts its keys, so "a" is written first.
  f.Map = {{"b\"", "2"}, {"a", "1"}};
  std::string out;
  {
    JsonWriter w(out);
    WriteRecord(w, f);
  }
  EXPECT_EQ(out, R"({"fields":{"a":"1","b\"":"2"}})");
}

TEST(JsonRecord, RecordPolicies) {
  struct Case {
    const char* input;
    std::string want;
  } cases[] = {
      {"null", "x=5"},
      {"[]", "json: cannot unmarshal array into value of type Loose"},
      {R"({"x":"1"})", "json: cannot unmarshal string into field x of type int64"},
  };
  for (const auto& c : cases) {
    auto [l, err] = Read<Loose>(c.input, Loose{1});
    EXPECT_EQ(!err.empty() ? err : "x=" + std::to_string(l.X), c.want) << c.input;
  }
}

TEST(JsonRecord, AListDecoderBesideTheElementTypeIsUsed) {
  struct Case {
    const char* input;
    std::string want;
  } cases[] = {
      {R"({"l":[{},{}]})", "2 of 1"},
      {R"({"l":{}})", "json: cannot unmarshal object into field specials of type []Special"},
  };
  for (const auto& c : cases) {
    auto [w, err] = Read<WithList>(c.input);
    // "2 of 1" means two elements, the first with V at 1; the empty check avoids reading L[0] of
    // an empty list.
    EXPECT_EQ(!err.empty() ? err : fmt::format("{} of {}", w.L.size(), w.L.empty() ? 0 : w.L[0].V),
              c.want)
        << c.input;
  }
}

TEST(JsonRecord, CodecMembersComeFromTheDeclaration) {
  EXPECT_EQ(ToJson(Member{7}), R"({"id":7})");
  // The key differs in case from the declared "id", so the generated member decoder must match
  // names as loosely as ReadRecord does.
  auto [v, perr] = ParseJson(R"({"ID":8})");
  ASSERT_FALSE(perr);
  Member m;
  ASSERT_FALSE(Member::FromJson(v, m));
  EXPECT_EQ(m.Id, 8);
  auto [bad, berr] = ParseJson("[]");
  ASSERT_FALSE(berr);
  EXPECT_EQ(Member::FromJson(bad, m).Text(),
            "json: cannot unmarshal array into field member of type Member");
}

}  // namespace
}  // namespace base::json
