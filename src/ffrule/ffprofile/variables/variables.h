// Profile variables: the declarations found in a command template (a JSON
// list after "WHERE" plus automatic ones for ${i} and ${o}), a stream's
// values for them, and the text a value puts in place of its placeholder.
// Plain records without state of their own; not thread-safe (a value map is
// changed only while its stream is prepared, a declaration list only under
// the profile list's mutex).
#pragma once
#include <boost/json/fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ffrule::autoinput {
class PortPool;
}

namespace ffrule::ffprofile::variables {

struct VariableExtension {
  std::string Type;  // "checkbox" changes the substitution; others act like none
  std::vector<std::string> Options;

  // The text for `value` given the trimmed command fragment.
  std::string CheckExtension(const std::string& value, const std::string& def,
                             const std::string& fragment) const;
  void WriteJson(base::JsonWriter& w) const;
};

struct VariableData {
  std::string Name;         // label
  std::string Description;  // help text
  std::string Command;      // fragment in which "$value" stands for the value
  std::string Default;      // stored and returned, never applied
  std::shared_ptr<VariableExtension> Extension;  // may be null

  void WriteJson(base::JsonWriter& w) const;
};

struct Variable {
  std::string Desc;  // the name between "${" and "}"
  std::shared_ptr<VariableData> Data;

  // The text that `value` puts in place of this variable's placeholder.
  std::string MakeValue(const std::string& value) const;
  void WriteJson(base::JsonWriter& w) const;
};

// Decodes one declaration; fails on values of the wrong type.
base::Error DecodeVariable(const boost::json::value& v, Variable& out);

// In JSON an object whose only key is "Variable"; the list is null when it
// was never set and [] when set but empty.
struct VariableArray {
  std::optional<std::vector<::ffrule::ffprofile::variables::Variable>> Variable;

  // Sets the list from the template; returns the declaration error.
  base::Error FindVariables(const std::string& tmpl);
  // MakeValue of the first declaration named `name`; the value unchanged
  // when there is none.
  std::string MakeValues(const std::string& name, const std::string& value) const;
  // The first declaration named `desc`, or nullptr.
  const ::ffrule::ffprofile::variables::Variable* Find(const std::string& desc) const;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, VariableArray& out);
};

// The declarations of a template: the JSON list after the first "where" (in
// any letter case), then one automatic declaration per ${i} ("Input #%d") and
// ${o} ("Output #%d") placeholder before it. When the JSON list is invalid,
// the declarations decoded so far and the error (no automatic ones).
base::Result<std::vector<Variable>> findVariablesFromInput(const std::string& tmpl);

struct VariablesValue {
  std::string Name;   // JSON "desc"
  std::string Value;  // JSON "val"
};

// A stream's values, in order; several values may share a name, the n-th
// filling the n-th placeholder of that name.
struct VariablesValueMap {
  std::vector<VariablesValue> Values;  // JSON "variables_values"
  bool null_values = true;             // the list was never set (JSON null)

  void AddValue(const std::string& name, const std::string& value);
  // The template text with each value put in place of the first remaining
  // placeholder of its name, shaped by the declarations.
  std::string ReplaceValue(std::string text, const VariableArray& declarations) const;
  // Reserves in `ports` the fixed UDP ports of the values named "i" or
  // "input"; the first error (the remaining values are not examined).
  base::Error CheckVars(autoinput::PortPool& ports) const;
  // Resolves "${port}" and "${host}" of every value in place from `ports`;
  // stops at the first error (earlier values keep their resolved text and
  // ports).
  base::Error SetAutoVars(autoinput::PortPool& ports);
  // Releases the ports of every value in `ports`.
  void UnSetAutoVars(autoinput::PortPool& ports) const;

  void WriteJson(base::JsonWriter& w) const;
  static base::Error FromJson(const boost::json::value& v, VariablesValueMap& out);
};

}  // namespace ffrule::ffprofile::variables
