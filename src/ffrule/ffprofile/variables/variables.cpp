/*
 * Finds the variables a command template declares and puts a stream's values into its
 * placeholders. findVariablesFromInput reads the JSON list after the word WHERE, then adds an
 * entry for each ${i} and ${o} before it. ReplaceValue looks up the declaration for a value and
 * lets Variable::MakeValue shape the text that goes in. The value map also passes its values to a
 * port pool, where checking and setting stop at the first error.
 */
#include "ffrule/ffprofile/variables/variables.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/json.hpp>

#include "base/json_record.h"
#include "base/strings.h"
#include "ffrule/autoinput/autoinput.h"

namespace ffrule::ffprofile::variables {

namespace {

// Strips spaces only; tabs and line feeds stay.
std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

}  // namespace

FFV_JSON_RECORD(VariableExtension, ("extension", "VariableExtension"), (Type, "type"),
                (Options, "options"))
FFV_JSON_WRITER(VariableExtension)

FFV_JSON_RECORD(VariableData, ("data", "VariableData"), (Name, "name"),
                (Description, "description"), (Command, "command"), (Default, "default"),
                (Extension, "extension"))
FFV_JSON_WRITER(VariableData)

FFV_JSON_RECORD(Variable, ("variable", "Variable"), (Desc, "desc"), (Data, "data"))
FFV_JSON_WRITER(Variable)

FFV_JSON_RECORD(VariableArray, ("variable", "VariableArray", base::json::kNullIsEmpty),
                (Variable, "Variable"))
FFV_JSON_CODEC(VariableArray)

FFV_JSON_RECORD(VariablesValue, ("variables_values", "VariablesValue"), (Name, "desc"),
                (Value, "val"))

std::string VariableExtension::CheckExtension(const std::string& value, const std::string& def,
                                              const std::string& fragment) const {
  (void)def;  // the default is for the operator's form only
  // A checkbox gives its fragment as it is, with no $value filled in, or nothing; just the exact
  // text "true" counts as set.
  if (Type == "checkbox") return value == "true" ? fragment : std::string();
  std::string out = fragment;
  base::ReplaceAll(out, "$value", value);
  return out;
}

// Without data or a command the bare value is used. Otherwise the command is the pattern: "-c:v
// $value" with libx264 gives "-c:v libx264".
std::string Variable::MakeValue(const std::string& value) const {
  if (!Data) return value;
  std::string fragment = TrimBlanks(Data->Command);
  if (fragment.empty()) return value;
  if (Data->Extension) return Data->Extension->CheckExtension(value, Data->Default, fragment);
  base::ReplaceAll(fragment, "$value", value);
  return fragment;
}

base::Error DecodeVariable(const boost::json::value& v, Variable& out) {
  return base::json::ReadRecordOver(v, out);
}

base::Result<std::vector<Variable>> findVariablesFromInput(const std::string& tmpl) {
  std::vector<Variable> vars;
  std::string lower = tmpl;
  // Lowered byte by byte, so an offset in lower is the same offset in tmpl.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t where = lower.find("where");
  std::string_view scanned = tmpl;
  // The word has five letters, and the test asks for at least two characters after it, the length
  // of the shortest list, []. Otherwise the whole template is scanned for placeholders.
  if (where != std::string::npos && where + 6 < tmpl.size()) {
    std::string_view list = std::string_view(tmpl).substr(where + 5);
    // The text after the word must be exactly one JSON value: a syntax error
    // or anything after the value (a NAME line, say) declares nothing.
    boost::json::parser p;
    boost::system::error_code ec;
    // write_some accepts text after a complete value and returns how much it read, so the rest can
    // be checked separately.
    size_t used = p.write_some(list.data(), list.size(), ec);
    if (ec) return {std::move(vars), base::Errorf("invalid declaration list: {}", ec.message())};
    if (list.substr(used).find_first_not_of(" \t\r\n") != std::string_view::npos) {
      return {std::move(vars), base::Error::New("invalid character after top-level value")};
    }
    boost::json::value value = p.release();
    if (!value.is_array()) {
      return {std::move(vars), base::JsonTypeError(value, "Variable", "[]Variable")};
    }
    // A declaration of the wrong shape keeps the ones decoded before it.
    for (const auto& item : value.as_array()) {
      Variable v;
      if (auto e = DecodeVariable(item, v)) return {std::move(vars), e};
      vars.push_back(std::move(v));
    }
    // Placeholders inside the declarations do not count.
    scanned = std::string_view(tmpl).substr(0, where);
  }
  static const re2::RE2 placeholder(R"(\$\{([^\}]+)\})");
  re2::StringPiece input(scanned.data(), scanned.size());
  std::string name;
  int inputs = 0, outputs = 0;
  // Inputs and outputs are numbered separately from 0: one ${i} and two ${o} give Input #0, Output
  // #0 and Output #1. Other names are passed over here; they get an entry only through the
  // declaration list.
  while (re2::RE2::FindAndConsume(&input, placeholder, &name)) {
    if (name == "i") {
      vars.push_back({"i", std::make_shared<VariableData>(VariableData{
                               fmt::format("Input #{}", inputs++), "", "", "", nullptr})});
    } else if (name == "o") {
      vars.push_back({"o", std::make_shared<VariableData>(VariableData{
                               fmt::format("Output #{}", outputs++), "", "", "", nullptr})});
    }
  }
  return {std::move(vars), {}};
}

base::Error VariableArray::FindVariables(const std::string& tmpl) {
  auto [vars, err] = findVariablesFromInput(tmpl);
  Variable = std::move(vars);
  return err;
}

// The first match wins. The pointer leads into the list and is valid only until the list changes.
const Variable* VariableArray::Find(const std::string& desc) const {
  if (!Variable) return nullptr;
  for (const auto& v : *Variable) {
    if (v.Desc == desc) return &v;
  }
  return nullptr;
}

std::string VariableArray::MakeValues(const std::string& name, const std::string& value) const {
  const auto* v = Find(name);
  return v ? v->MakeValue(value) : value;
}

void VariablesValueMap::AddValue(const std::string& name, const std::string& value) {
  Values.push_back({name, value});
  null_values = false;
}

// A value fills the first place its key still has, so repeated names fill repeated places in
// order: the values a and b for o turn "${o} ${o}" into "a b". A value without a place is skipped,
// and a place without a value stays in the text.
std::string VariablesValueMap::ReplaceValue(std::string text,
                                            const VariableArray& declarations) const {
  for (const auto& v : Values) {
    std::string key = fmt::format("${{{}}}", v.Name);
    size_t pos = text.find(key);
    if (pos == std::string::npos) continue;
    const Variable* decl = declarations.Find(v.Name);
    text.replace(pos, key.size(), decl ? decl->MakeValue(v.Value) : v.Value);
  }
  return text;
}

base::Error VariablesValueMap::CheckVars(autoinput::PortPool& ports) const {
  for (const auto& v : Values) {
    if (v.Name != "i" && v.Name != "input") continue;
    if (auto e = ports.CheckVar(v.Value)) return e;
  }
  return {};
}

base::Error VariablesValueMap::SetAutoVars(autoinput::PortPool& ports) {
  for (auto& v : Values) {
    // When this fails, the values before it have already taken their new text.
    auto [text, err] = ports.SetAutoVar(v.Value);
    if (err) return err;
    v.Value = std::move(text);
  }
  return {};
}

void VariablesValueMap::UnSetAutoVars(autoinput::PortPool& ports) const {
  for (const auto& v : Values) ports.UnSetAutoVar(v.Value);
}

// The list's null and [] differ (null_values), so the map's own object is
// written here; its values are plain records.
void VariablesValueMap::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("variables_values");
  if (null_values && Values.empty()) {
    w.Null();
  } else {
    base::json::WriteValue(w, Values);
  }
  w.EndObject();
}

base::Error VariablesValueMap::FromJson(const boost::json::value& v, VariablesValueMap& out) {
  // Reset first, so null, a missing list or a null list gives the default map.
  out = VariablesValueMap{};
  if (v.is_null()) return {};
  if (!v.is_object()) return base::JsonTypeError(v, "variables_value", "VariablesValueMap");
  const auto* list = base::FindKey(v.as_object(), "variables_values");
  if (list == nullptr || list->is_null()) return {};
  if (auto e = base::json::ReadValue(*list, "variables_values", out.Values)) return e;
  // Cleared only after the list was read, so an empty list is written back as [] and not as null.
  out.null_values = false;
  return {};
}

}  // namespace ffrule::ffprofile::variables
