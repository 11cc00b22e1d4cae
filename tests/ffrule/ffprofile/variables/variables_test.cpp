/*
 * Covers the variables of a command template from declaration to use. findVariablesFromInput
 * collects them from a list after the word where and from the placeholders, MakeValue shapes one
 * value by its declared fragment, and ReplaceValue puts the values into the text. The last tests
 * cover the JSON form of the values and the ports they reserve in a pool.
 */
#include "ffrule/ffprofile/variables/variables.h"

#include <gtest/gtest.h>

#include "ffrule/autoinput/autoinput.h"

namespace ffrule::ffprofile::variables {
namespace {

// A variable declared in the list may come without data; it is shown as "-" so that this case can
// be compared too.
std::vector<std::string> Descs(const std::vector<Variable>& vars) {
  std::vector<std::string> out;
  for (const auto& v : vars) out.push_back(v.Desc + "|" + (v.Data ? v.Data->Name : "-"));
  return out;
}

// Variables from the list come first, then the automatic ones, which are found only for i and o:
// ${logo} and ${x} declare nothing. The word where is recognised in any case here.
TEST(FindVariables, Declarations) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::vector<std::string> want;
    // Checked apart from the variables because both can be present: a wrong entry keeps those read
    // before it and still gives an error. After an error no automatic variables are added.
    bool err;
  } cases[] = {
      {"automatic only", "ffmpeg -i ${i} -i ${i} ${o} ${logo} ${x}",
       {"i|Input #0", "i|Input #1", "o|Output #0"}, false},
      {"json then automatic", R"(ffmpeg -i ${i} ${o} where [{"desc":"x","data":{"name":"X"}}])",
       {"x|X", "i|Input #0", "o|Output #0"}, false},
      {"mixed-case where", R"(ffmpeg ${o} WhErE [{"desc":"i"}])", {"i|-", "o|Output #0"}, false},
      {"placeholder in a comment counts", "// ${i}\nffmpeg ${o}", {"i|Input #0", "o|Output #0"}, false},
      {"where with one char after scans all", "ffmpeg ${i} ${o} WHEREx", {"i|Input #0", "o|Output #0"}, false},
      {"where at the end scans all", "ffmpeg ${i} ${o} WHERE ", {"i|Input #0", "o|Output #0"}, false},
      {"invalid json declares nothing", "ffmpeg ${i} WHERE [{", {}, true},
      {"text after the list declares nothing",
       "ffmpeg ${i} WHERE [{\"desc\":\"x\"}]\nNAME \"n\"", {}, true},
      {"wrong shape keeps earlier ones", R"(ffmpeg ${i} WHERE [{"desc":"a"},{"desc":5}])", {"a|-"}, true},
  };
  for (const Case& c : cases) {
    auto [vars, err] = findVariablesFromInput(c.tmpl);
    EXPECT_EQ(Descs(vars), c.want) << c.name;
    EXPECT_EQ(static_cast<bool>(err), c.err) << c.name << ": " << err.Text();
  }
}

// Blanks around a fragment are trimmed before the value goes in, so an empty value leaves "-gpu "
// with its blank, and a leading tab stays. A blank fragment passes the value through, and a
// checkbox yields its fragment only for exactly "true".
TEST(MakeValue, Fragments) {
  auto var = [](std::string cmd, std::string ext = "") {
    Variable v{"v", std::make_shared<VariableData>()};
    v.Data->Command = std::move(cmd);
    if (!ext.empty()) v.Data->Extension = std::make_shared<VariableExtension>(VariableExtension{ext, {}});
    return v;
  };
  struct Case {
    Variable v;
    std::string value, want;
  } cases[] = {
      {var("-gpu $value"), "1", "-gpu 1"},
      {var("-gpu $value"), "", "-gpu "},
      {var("  -gpu $value  "), "2", "-gpu 2"},
      {var("   "), "raw", "raw"},
      {var(""), "raw", "raw"},
      {var("$value:$value"), "a", "a:a"},
      {var("\t$value"), "a", "\ta"},
      {var("-an", "checkbox"), "true", "-an"},
      {var("-an", "checkbox"), "True", ""},
      {var("-an", "checkbox"), "false", ""},
      {var("-an", "checkbox"), "", ""},
      {var("-c:v $value", "select"), "libx264", "-c:v libx264"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.MakeValue(c.value), c.want) << c.v.Data->Command;
}

// Values are matched to placeholders by name, and their order counts only within one name, so both
// sequences give the same text. The second ${o} has no value left and stays as written.
TEST(ReplaceValue, OrderOfValuesOfOneName) {
  VariableArray none;
  for (auto order : {std::vector<std::pair<const char*, const char*>>{{"i", "in1"}, {"i", "in2"}, {"o", "out1"}},
                     std::vector<std::pair<const char*, const char*>>{{"o", "out1"}, {"i", "in1"}, {"i", "in2"}}}) {
    VariablesValueMap m;
    for (auto [k, v] : order) m.AddValue(k, v);
    EXPECT_EQ(m.ReplaceValue("-i ${i} -i ${i} ${o} ${o}", none), "-i in1 -i in2 out1 ${o}");
  }
}

TEST(ValuesJson, NullVersusEmpty) {
  VariablesValueMap m;
  EXPECT_EQ(base::ToJson(m), R"({"variables_values":null})");
  // A fresh map counts as null; clearing this flag is what turns the output into an empty list.
  m.null_values = false;
  EXPECT_EQ(base::ToJson(m), R"({"variables_values":[]})");
  m.AddValue("i", "udp://a:1");
  EXPECT_EQ(base::ToJson(m), R"({"variables_values":[{"desc":"i","val":"udp://a:1"}]})");
  VariablesValueMap back;
  ASSERT_FALSE(VariablesValueMap::FromJson(base::ParseJson(base::ToJson(m)).value, back));
  ASSERT_EQ(back.Values.size(), 1u);
  EXPECT_EQ(back.Values[0].Value, "udp://a:1");
  // An entry whose val is a number is refused, not converted to text.
  EXPECT_TRUE(VariablesValueMap::FromJson(base::ParseJson(R"({"variables_values":[{"val":3}]})").value, back));
}

TEST(PortPoolPassThrough, CheckAndSetVars) {
  autoinput::PortPool pool(
      std::make_shared<autoinput::AutoInput>(autoinput::AutoInput{9000, 9999, {}, "10.0.0.5"}));
  VariablesValueMap m;
  m.AddValue("o", "udp://10.0.0.5:9003");
  m.AddValue("i", "udp://10.0.0.5:9004");
  m.AddValue("input", "udp://${host}:${port}");
  // Reserves the ports of the i values. The address with ${host} and ${port} has no number yet and
  // passes without an error.
  EXPECT_FALSE(m.CheckVars(pool));
  EXPECT_EQ(pool.UsedPorts(), (std::vector<int>{9004}));  // "o" is not reserved
  EXPECT_FALSE(m.SetAutoVars(pool));
  // 9004 is reserved already, so the range start is not handed out.
  EXPECT_EQ(m.Values[2].Value, "udp://10.0.0.5:9001");
  VariablesValueMap again;
  again.AddValue("i", "udp://0.0.0.0:9004");
  again.AddValue("i", "udp://0.0.0.0:9005");
  // The clash is on the port alone: the host differs from the one that reserved 9004.
  EXPECT_EQ(again.CheckVars(pool).Text(), "port 9004 is already in use");
  EXPECT_EQ(pool.UsedPorts(), (std::vector<int>{9004, 9001}));  // stopped at the first error
  // Must be the same map that was checked and filled, since its values now hold both 9004 and
  // 9001, and both are given back.
  m.UnSetAutoVars(pool);
  EXPECT_EQ(pool.UsedPorts(), (std::vector<int>{}));
}

}  // namespace
}  // namespace ffrule::ffprofile::variables
