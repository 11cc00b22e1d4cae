// The JSON form of a record, declared once. Beside its codec, a record
// names each member with its key (and its policy, where it has one):
//
//   FFV_JSON_RECORD(LogRecord, ("log", "LogRecord"), (Id, "id"),
//                   (SourceId, "source_id"), ...)
//   FFV_JSON_CODEC(LogRecord)  // defines WriteJson and FromJson from it
//
// and one generic writer and one generic reader walk that declaration in
// its order, which is the order of the keys in the text. A new field is its
// member and its entry there. Include this header only in the .cpp files
// that declare or encode records: the walk is template code, and the
// records' headers keep their plain WriteJson and FromJson for the rest.
//
// The forms, by member type:
//   std::string, bool, integers, double, base::Time: as base::JsonWriter
//     writes them; an enumeration as its number; std::string_view too, for
//     writing;
//   std::optional<T>, std::shared_ptr<T>: null when empty, else T (a plain
//     pointer too, for writing);
//   std::vector<T>: an array, [] when empty (std::optional<std::vector<T>>
//     for a list that is null until set);
//   a record: its WriteJson and FromJson, else its own declaration;
//   std::map<std::string, T>: an object of its entries in key order (for
//     writing);
//   boost::json::value: kept as it stands;
//   std::nullptr_t: a key always written as null and ignored when read.
// kOmitEmpty leaves a member out while it is empty (false, 0, "", none).
//
// Reading follows base::JsonReader: a key matches exactly first, then
// without regard to letter case; a key that is missing or null keeps the
// member's value; unknown keys are ignored; a value of the wrong type fails
// with "json: cannot unmarshal <kind> into field <key> of type <type>" (the
// list form "[]<type>"), integers refuse fractions; a whole value of the
// wrong kind names the record as its declaration says. Members are read in
// the order declared, and the first error ends the read.
//
// Not thread-safe beyond the records themselves: one writer per encode.
#pragma once
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/preprocessor/seq/enum.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/seq/transform.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/tuple/enum.hpp>
#include <boost/preprocessor/tuple/pop_front.hpp>
#include <boost/preprocessor/variadic/size.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace base::json {

// A member's policy.
inline constexpr uint8_t kOmitEmpty = 1;  // left out of the text while empty

// A record's policy.
inline constexpr uint8_t kNullIsEmpty = 1;  // JSON null reads as the empty record
// Reading starts from the zero value of each member (false, 0, "", none)
// rather than from the record's defaults: a key left out of a stored record
// reads as zero.
inline constexpr uint8_t kFromZero = 2;

struct Field {
  JsonKey key;
  uint8_t flags = 0;
};

// How a record names itself in its decoding errors: `field` and `type` give
// "... into field <field> of type <type>"; an empty `field` gives
// "... into value of type <type>".
struct Record {
  std::string_view field;
  std::string_view type;
  uint8_t flags = 0;
};

template <size_t N>
struct RecordSpec {
  Record record;
  Field fields[N];
};

// A type declared with FFV_JSON_RECORD in this translation unit.
template <typename T>
concept Declared = requires {
  ffv_json_record(static_cast<const T*>(nullptr));
};

template <Declared T>
inline constexpr auto kSpec = ffv_json_record(static_cast<const T*>(nullptr));

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsShared : std::false_type {};
template <typename T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
concept HasWriteJson = requires(const T& v, JsonWriter& w) {
  v.WriteJson(w);
};
template <typename T>
concept HasFromJson = requires(const boost::json::value& j, T& out) {
  { T::FromJson(j, out) } -> std::same_as<Error>;
};
// A decoder of its own found beside the type (for a list whose errors name
// the element's record rather than the key).
template <typename T>
concept HasFreeFromJson = requires(const boost::json::value& j, T& out) {
  { FromJson(j, out) } -> std::same_as<Error>;
};

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value || std::is_pointer_v<T>) {
    return !v;
  } else {
    return v.empty();
  }
}

// The type name a decoding error gives a value of T.
template <typename T>
constexpr bool kUnsupported = false;

template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time.Time";
  } else if constexpr (IsShared<T>::value) {
    return TypeName<std::remove_const_t<typename T::element_type>>();
  } else if constexpr (Declared<T>) {
    return kSpec<T>.record.type;
  } else {
    static_assert(kUnsupported<T>,
                  "a list of records declared elsewhere needs a FromJson of its own");
  }
}

template <typename T>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<T, int8_t>) {
    return "int8";
  } else if constexpr (std::is_same_v<T, int16_t>) {
    return "int16";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "int32";
  } else {
    static_assert(kUnsupported<T>, "an enumeration of another width");
  }
}

}  // namespace detail

template <typename T>
void WriteValue(JsonWriter& w, const T& v);
template <typename T>
Error ReadValue(const boost::json::value& v, std::string_view key, T& out);

// An array of T (each element read as ReadValue reads it), whatever
// decoder of its own the list has: that decoder's building block.
template <typename T>
Error ReadList(const boost::json::value& v, std::string_view key, std::vector<T>& out) {
  if (!v.is_array()) return JsonTypeError(v, key, "[]" + std::string(detail::TypeName<T>()));
  std::vector<T> list;
  list.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    T e{};
    if (Error err = ReadValue(item, key, e)) return err;
    list.push_back(std::move(e));
  }
  out = std::move(list);
  return {};
}

// The declared members of `v` into the object `w` has open, in order.
// `Skip` (a member pointer or nullptr) names one member the caller writes
// itself in place: `write_skipped` is called at its place.
template <Declared T, auto Skip = nullptr, typename F = std::nullptr_t>
void WriteMembers(JsonWriter& w, const T& v, F&& write_skipped = nullptr) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  static_assert(boost::mp11::mp_size<Members>::value == std::size(kSpec<T>.fields),
                "a declared member without its field");
  boost::mp11::mp_for_each<boost::mp11::mp_iota<boost::mp11::mp_size<Members>>>([&](auto i) {
    using D = boost::mp11::mp_at_c<Members, i>;
    constexpr Field f = kSpec<T>.fields[i];
    const auto& m = v.*D::pointer;
    if constexpr (f.flags & kOmitEmpty) {
      if (detail::IsEmpty(m)) return;
    }
    w.Key(f.key);
    // The outer test does not hang on the member, so no compiler looks at
    // the call when there is nothing to call.
    if constexpr (!std::is_same_v<std::decay_t<F>, std::nullptr_t>) {
      if constexpr (std::is_same_v<std::remove_cv_t<decltype(D::pointer)>, decltype(Skip)>) {
        if constexpr (D::pointer == Skip) return write_skipped();
      }
    }
    WriteValue(w, m);
  });
}

// `v` as one object.
template <Declared T>
void WriteRecord(JsonWriter& w, const T& v) {
  w.BeginObject();
  WriteMembers(w, v);
  w.EndObject();
}

template <typename T>
void WriteValue(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    w.Null();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    w.Time(v);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.Value(v);
  } else if constexpr (detail::IsOptional<T>::value || detail::IsShared<T>::value ||
                       std::is_pointer_v<T>) {
    v ? WriteValue(w, *v) : w.Null();
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) w.DynamicKey(k), WriteValue(w, e);
    w.EndObject();
  } else if constexpr (detail::HasWriteJson<T>) {
    v.WriteJson(w);
  } else {
    WriteRecord(w, v);
  }
}

// The declared members of `out` from `obj`; members whose key is missing
// (or null) keep their values.
template <Declared T>
Error ReadMembers(const boost::json::object& obj, T& out) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  Error err;
  boost::mp11::mp_for_each<boost::mp11::mp_iota<boost::mp11::mp_size<Members>>>([&](auto i) {
    if (err) return;
    using D = boost::mp11::mp_at_c<Members, i>;
    constexpr std::string_view key = kSpec<T>.fields[i].key.text();
    const auto* v = FindKey(obj, key);
    if (v && !v->is_null()) err = ReadValue(*v, key, out.*D::pointer);
  });
  return err;
}

// `out` read over its present values (for a record that decodes from other
// values than its defaults).
template <Declared T>
Error ReadRecordOver(const boost::json::value& v, T& out) {
  constexpr Record rec = kSpec<T>.record;
  if ((rec.flags & kNullIsEmpty) && v.is_null()) return {};
  if (!v.is_object()) {
    return rec.field.empty() ? JsonValueTypeError(v, rec.type)
                             : JsonTypeError(v, rec.field, rec.type);
  }
  return ReadMembers(v.get_object(), out);
}

// `out` from `v`, starting from the record's defaults (or its members' zero
// values, with kFromZero).
template <Declared T>
Error ReadRecord(const boost::json::value& v, T& out) {
  out = T{};
  if constexpr (kSpec<T>.record.flags & kFromZero) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto d) {
      auto& m = out.*d.pointer;
      m = std::remove_cvref_t<decltype(m)>{};
    });
  }
  return ReadRecordOver(v, out);
}

// One value (never null at the top: the caller has skipped a null member).
template <typename T>
Error ReadValue(const boost::json::value& v, std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return {};  // a key that is always null: whatever it holds is ignored
  } else if constexpr (std::is_same_v<T, std::string>) {
    return JsonToString(v, key, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return JsonToBool(v, key, out);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return JsonToInt64(v, key, out);
  } else if constexpr (std::is_same_v<T, int>) {
    return JsonToInt(v, key, out);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // Written from the same counters as int64: read the same way.
    int64_t x = 0;
    if (Error e = JsonToInt64(v, key, x)) return e;
    out = static_cast<uint64_t>(x);
    return {};
  } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    // A narrower number: read as int64, then held to its range.
    using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                          std::type_identity<T>>::type;
    int64_t x = 0;
    if (Error e = JsonToInt64(v, key, x)) return e;
    if (x < std::numeric_limits<U>::min() || x > std::numeric_limits<U>::max()) {
      return JsonTypeError(v, key, detail::IntName<U>());
    }
    out = static_cast<T>(x);
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    return JsonToDouble(v, key, out);
  } else if constexpr (std::is_same_v<T, Time>) {
    return JsonToTime(v, key, out);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    typename T::value_type x{};
    if (Error e = ReadValue(v, key, x)) return e;
    out = std::move(x);
    return {};
  } else if constexpr (detail::IsShared<T>::value) {
    auto x = std::make_shared<std::remove_const_t<typename T::element_type>>();
    if (Error e = ReadValue(v, key, *x)) return e;
    out = std::move(x);
    return {};
  } else if constexpr (detail::HasFreeFromJson<T>) {
    return FromJson(v, out);
  } else if constexpr (detail::IsVector<T>::value) {
    return ReadList(v, key, out);
  } else if constexpr (detail::HasFromJson<T>) {
    return T::FromJson(v, out);
  } else {
    return ReadRecord(v, out);
  }
}

}  // namespace base::json

#define FFV_JSON_PP_MEMBER(s, data, field) BOOST_PP_TUPLE_ELEM(0, field)
#define FFV_JSON_PP_FIELD(r, data, field) \
  ::base::json::Field{BOOST_PP_TUPLE_ENUM(BOOST_PP_TUPLE_POP_FRONT(field))},

// Declares the JSON form of record C, in C's namespace: `record` is
// (field, type[, flags]) as in base::json::Record, then one (Member, "key"[,
// flags]) per member written, in the order of the text. Only the members
// named take part.
#define FFV_JSON_RECORD(C, record, ...)                                                            \
  BOOST_DESCRIBE_STRUCT(C, (),                                                                     \
                        (BOOST_PP_SEQ_ENUM(BOOST_PP_SEQ_TRANSFORM(                                 \
                            FFV_JSON_PP_MEMBER, ~, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__)))))       \
  [[maybe_unused]] constexpr ::base::json::RecordSpec<BOOST_PP_VARIADIC_SIZE(__VA_ARGS__)>         \
  ffv_json_record(const C*) {                                                                      \
    return {::base::json::Record{BOOST_PP_TUPLE_ENUM(record)},                                     \
            {BOOST_PP_SEQ_FOR_EACH(FFV_JSON_PP_FIELD, ~, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))}}; \
  }

// The members a regular record declares in its header, defined from its
// FFV_JSON_RECORD: FFV_JSON_CODEC both, FFV_JSON_WRITER only
// `void WriteJson(base::JsonWriter&) const`, FFV_JSON_READER only
// `static base::Error FromJson(const boost::json::value&, C&)`. In C's
// namespace, after its declaration.
#define FFV_JSON_WRITER(C) \
  void C::WriteJson(::base::JsonWriter& w) const { ::base::json::WriteRecord(w, *this); }
#define FFV_JSON_READER(C)                                           \
  ::base::Error C::FromJson(const ::boost::json::value& v, C& out) { \
    return ::base::json::ReadRecord(v, out);                         \
  }
#define FFV_JSON_CODEC(C) FFV_JSON_WRITER(C) FFV_JSON_READER(C)
