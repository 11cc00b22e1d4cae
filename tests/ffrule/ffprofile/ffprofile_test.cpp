/*
 * Checks how a profile store turns command templates and named values into a program with an
 * argument list, and how it keeps its profiles. Values replace placeholders, comment lines and the
 * declarations at the end are dropped, and the remaining text is split into arguments. The
 * built-in profiles exist only after MakeStartupList, so tests that use them call it first; the
 * others load short lists or build a Profile by hand. The fixture gives each test a fresh store,
 * so ids and applications set up in one test do not reach the next.
 */
#include "ffrule/ffprofile/ffprofile.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "ffrule/autoinput/autoinput.h"

namespace ffrule::ffprofile {
namespace {

using variables::VariablesValueMap;
using Args = std::vector<std::string>;

// The pairs go in through AddValue in the order given, which matters when a name occurs twice:
// with o given as hd.ts and then sd.ts, the first ${o} becomes hd.ts and the second sd.ts.
VariablesValueMap Values(std::vector<std::pair<std::string, std::string>> vals) {
  VariablesValueMap m;
  for (auto& [k, v] : vals) m.AddValue(k, v);
  return m;
}

// A store of its own per test, reached by the store's own names.
class ProfilesTest : public ::testing::Test {
 protected:
  // Puts the given list in place of the current one instead of adding to it. ApplicationChoice
  // relies on this: its element 1, which still names application 42, must be gone when elements 3,
  // 4 and 5 are loaded, or UpdateAlterApp would report it too.
  void LoadProfile(ProfileList l) { store_.LoadProfile(std::move(l)); }
  bool MakeStartupList() { return store_.MakeStartupList(); }
  int64_t GetNextProfID() { return store_.GetNextProfID(); }
  int64_t AddProfile(std::shared_ptr<Profile> p) { return store_.AddProfile(std::move(p)); }
  auto GetIdProfileByCmd(const std::string& c) { return store_.GetIdProfileByCmd(c); }
  // The result is empty both for an unknown id and for a stored element that holds no profile, so
  // it may be read through only when the id is known to have one.
  std::optional<Profile> GetProfileById(int64_t id) { return store_.CopyProfile(id); }
  bool UpdateProfileDirect(int64_t id, const std::string& n, const std::string& c) {
    return store_.UpdateProfileDirect(id, n, c);
  }
  bool DeleteProfile(int64_t id) { return store_.DeleteProfile(id); }
  // Returns two things: the ids of the profiles that lost their application, and the new
  // application list with the ids the store gave out.
  auto UpdateAlterApp(const std::vector<ffaplications::Application>& a) {
    return store_.UpdateAlterApp(a);
  }
  void SetMainApplication(const std::string& p) { store_.SetMainApplication(p); }
  ProfileList GetProfileList() { return store_.GetProfileList(); }

  ProfileStore store_;
};

// Joins the name and the label of each variable, such as "i|Input #0", so that a whole declaration
// list can be compared at once. Variable and Data are followed unchecked: the profile must have
// its variables set, each with its data.
std::vector<std::string> Descs(const Profile& p) {
  std::vector<std::string> out;
  for (const auto& v : *p.Variables.Variable) out.push_back(v.Desc + "|" + v.Data->Name);
  return out;
}

TEST_F(ProfilesTest, BuiltinsDeclareTheirVariablesInOrder) {
  ASSERT_TRUE(MakeStartupList());
  // The list is filled by now, so a second call is refused and adds nothing; the size of 8 checked
  // below would show doubled entries.
  EXPECT_FALSE(MakeStartupList());
  ProfileList list = GetProfileList();
  struct Want {
    int64_t id;
    const char* name;
    // Labels found from placeholders are numbered from 0 for each name separately. Profile 3 has
    // one input and two outputs, hence "Input #0", "Output #0" and "Output #1".
    std::vector<std::string> vars;
  } want[] = {
      {1, "SD h264", {"i|Input #0", "o|Output #0"}},
      {2, "HD h264", {"gpu|GPU", "cv|Video codec", "i|Input #0", "o|Output #0"}},
      {3, "SD+HD  h264", {"i|Input #0", "o|Output #0", "o|Output #1"}},
      {4, "ACC", {"i|Input #0", "o|Output #0"}},
      {5,
       "Logo adding",
       {"logo|Logo path", "x|Shift along the X axis", "y|Shift along the Y axis", "i|Input #0",
        "o|Output #0"}},
      {6, "Remove sound", {"i|Input #0", "o|Output #0"}},
      {7, "SIMPLE TESTCARD", {"o|Output #0"}},
      {8, "Static file streaming", {"i|Input #0", "o|Output #0"}},
  };
  // This has to be an ASSERT: the loop below indexes the list up to 7 and would read past the end
  // of a shorter one.
  ASSERT_EQ(list.size(), 8u);
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ(list[i]->Id, want[i].id);
    EXPECT_EQ(list[i]->Profile->Name, want[i].name);
    EXPECT_EQ(Descs(*list[i]->Profile), want[i].vars) << want[i].name;
    EXPECT_FALSE(list[i]->Profile->Application);
    EXPECT_EQ(list[i]->Profile->Type, "");
  }
  // Index 1 in the list is profile 2, and index 1 among its variables is cv, because gpu is
  // declared before it. Reordering either one breaks the checks that follow.
  const auto& cv = (*list[1]->Profile->Variables.Variable)[1];
  ASSERT_TRUE(cv.Data->Extension);
  EXPECT_EQ(cv.Data->Extension->Type, "select");
  EXPECT_EQ(cv.Data->Extension->Options, (Args{"h264_nvenc", "libx264", "libx265", "hevc_nvenc",
                                               "libaom-av1", "libvpx", "libvpx-vp9", "copy"}));
  // The declared fragment carries the option name, so the user supplies only the codec: the value
  // libx264 becomes "-c:v libx264", which is later split into two arguments.
  EXPECT_EQ(cv.Data->Command, "-c:v $value");
  // The next added profile continues after the built-ins.
  EXPECT_EQ(AddProfile(std::make_shared<Profile>(Profile{"x", "ffmpeg -i ${i} ${o}"})), 9);
}

// Pins the full argument list of each built-in profile. Whole lists are compared, so a missing,
// additional or moved argument fails the case; a change to a built-in template needs the same
// change here.
TEST_F(ProfilesTest, BuiltinCommands) {
  MakeStartupList();
  struct Case {
    int64_t id;
    std::vector<std::pair<std::string, std::string>> values;
    Args want;
  } cases[] = {
      {1, {{"i", "in.ts"}, {"o", "out.ts"}}, {"-re",        "-y",          "-hide_banner",
                                              "-i",         "in.ts",       "-map",
                                              "0:0",        "-map",        "0:1",
                                              "-c:v",       "h264_nvenc",  "-gpu",
                                              "0",          "-preset",     "fast",
                                              "-profile:v", "main",        "-filter:v",
                                              "yadif",      "-forced-idr", "1",
                                              "-b:v",       "1M",          "-c:a",
                                              "aac",        "-b:a",        "128k",
                                              "-r",         "25",          "-g",
                                              "8",          "-keyint_min", "13",
                                              "-f",         "mpegts",      "out.ts"}},
      // Declared fragments shape the values; the cut at WHERE drops the list.
      {2,
       {{"i", "in.ts"}, {"o", "out.ts"}, {"gpu", "1"}, {"cv", "libx264"}},
       {"-y",          "-hide_banner",
        "-i",          "in.ts",
        "-map",        "0:0",
        "-map",        "0:1",
        "-c:v",        "libx264",
        "-gpu",        "1",
        "-preset",     "fast",
        "-profile:v",  "main",
        "-filter:v",   "yadif",
        "-forced-idr", "1",
        "-b:v",        "4M",
        "-c:a",        "aac",
        "-b:a",        "128k",
        "-r",          "25",
        "-g",          "8",
        "-keyint_min", "13",
        "-f",          "mpegts",
        "out.ts"}},
      // Without a value for gpu its placeholder stays literal.
      {2,
       {{"i", "in.ts"}, {"o", "out.ts"}, {"cv", "copy"}},
       {"-y",   "-hide_banner", "-i",    "in.ts",       "-map",    "0:0",   "-map",
        "0:1",  "-c:v",         "copy",  "${gpu}",      "-preset", "fast",  "-profile:v",
        "main", "-filter:v",    "yadif", "-forced-idr", "1",       "-b:v",  "4M",
        "-c:a", "aac",          "-b:a",  "128k",        "-r",      "25",    "-g",
        "8",    "-keyint_min",  "13",    "-f",          "mpegts",  "out.ts"}},
      // Two outputs: values of one name fill its placeholders left to right.
      {3,
       {{"o", "hd.ts"}, {"i", "in.ts"}, {"o", "sd.ts"}},
       {"-re",
        "-y",
        "-hide_banner",
        "-stream_loop",
        "-1",
        "-i",
        "in.ts",
        "-gpu",
        "1",
        "-r",
        "30000/1001",
        "-g",
        "8",
        "-keyint_min",
        "13",
        "-preset",
        "fast",
        "-profile:v",
        "main",
        "-filter:v",
        "yadif",
        "-forced-idr",
        "1",
        "-c:v",
        "h264_nvenc",
        "-b:v",
        "4M",
        "-c:a",
        "aac",
        "-b:a",
        "128k",
        "-f",
        "mpegts",
        "hd.ts",
        "-r",
        "30000/1001",
        "-g",
        "8",
        "-keyint_min",
        "13",
        "-preset",
        "fast",
        "-profile:v",
        "main",
        "-filter:v",
        "yadif",
        "-forced-idr",
        "1",
        "-vf",
        "scale=568:-1",
        "-c:v",
        "h264_nvenc",
        "-b:v",
        "1M",
        "-c:a",
        "aac",
        "-b:a",
        "128k",
        "-f",
        "mpegts",
        "sd.ts"}},
      {4,
       {{"i", "in.mp3"}, {"o", "out.aac"}},
       {"-readrate", "1", "-y", "-hide_banner", "-stream_loop", "-1", "-vcodec", "copy", "-acodec",
        "aac", "-i", "in.mp3", "out.aac"}},
      // Comment line removed, quoted filter graph one argument, NAME cut.
      {5,
       {{"i", "in.ts"}, {"o", "out.ts"}, {"logo", "logo.png"}, {"x", "10"}, {"y", "20"}},
       {"-i", "in.ts", "-i", "logo.png", "-filter_complex",
        "[1][0]scale2ref=oh*mdar:ih*0.2[logo][video];[video][logo]overlay=(main_w-overlay_w)-10:20",
        "-y", "out.ts"}},
      {6, {{"i", "a.ts"}, {"o", "b.ts"}}, {"-i", "a.ts", "-an", "-c:v", "copy", "b.ts"}},
      {7,
       {{"o", "out.ts"}},
       {"-re", "-f", "lavfi", "-i", "pal100bars=size=1920x1080:rate=25", "-c:v", "libx264", "-g",
        "12", "-b:v", "2M", "-f", "mpegts", "out.ts"}},
      // No values at all: every placeholder stays as written.
      {8,
       {},
       {"-re", "-stream_loop", "-1", "-i", "${i}", "-vcodec", "mpeg4", "-aspect", "16:9", "-f",
        "mpegts", "${o}"}},
  };
  for (const Case& c : cases) {
    // Works on what the store hands out for the id, which also covers a failed MakeStartupList:
    // the profile would be missing and the ASSERT below would end the test before it is read.
    auto p = GetProfileById(c.id);
    ASSERT_TRUE(p);
    // Only values are passed, with neither a main application nor a list of alternatives, so the
    // program comes out as plain "ffmpeg" for every built-in.
    auto [cmd, err] = p->MakeStartComand(Values(c.values));
    ASSERT_FALSE(err) << c.id;
    EXPECT_EQ(cmd.Program, "ffmpeg");
    EXPECT_EQ(cmd.Args, c.want) << "profile " << c.id;
  }
}

// Each case pins one rule for cutting a template into arguments. Values are put in before the
// split, so a value "a b" turns "-i ${i}" into three arguments, but stays one argument when the
// template has quotes around the placeholder.
TEST_F(ProfilesTest, TemplateGrammar) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::vector<std::pair<std::string, std::string>> values;
    Args want;
  } cases[] = {
      {"program path dropped",
       "/opt/ff/bin/ffmpeg-6 -i ${i} ${o}",
       {{"i", "in.ts"}, {"o", "out.ts"}},
       {"-i", "in.ts", "out.ts"}},
      {"no program word",
       "-i ${i} ${o}",
       {{"i", "in.ts"}, {"o", "out.ts"}},
       {"-i", "in.ts", "out.ts"}},
      {"other program is an argument", "gst-launch -i x", {}, {"gst-launch", "-i", "x"}},
      {"program case is exact", "FFMPEG -i x", {}, {"FFMPEG", "-i", "x"}},
      {"empty quotes give nothing", "ffmpeg -metadata \"\" -i x", {}, {"-metadata", "-i", "x"}},
      {"quoted blanks stay one argument",
       "ffmpeg -vf \"scale=1:2, fps=25\" out",
       {},
       {"-vf", "scale=1:2, fps=25", "out"}},
      {"quote inside a word", "ffmpeg a\"b c\" d", {}, {"a\"b", "c", "d"}},
      {"quoted stretch followed by text", "ffmpeg \"ab\"cd e", {}, {"ab", "cd", "e"}},
      {"all outer quotes stripped", "ffmpeg x\"\" \"\"\"y\"", {}, {"x", "y"}},
      {"backslash newline joins",
       "ffmpeg -i in \\\n-f mpegts \\\nout",
       {},
       {"-i", "in", "-f", "mpegts", "out"}},
      {"crlf keeps backslashes", "// c\r\nffmpeg -i in \\\r\n out", {}, {"-i", "in", "\\", "out"}},
      {"indented comment removed", "   // note ${x}\nffmpeg -i ${i}", {{"i", "a"}}, {"-i", "a"}},
      {"upper NAME cuts inside an argument",
       "ffmpeg -metadata title=MYNAME -i in",
       {},
       {"-metadata", "title=MY"}},
      {"lower where not cut",
       "ffmpeg -i ${i} where [1]",
       {{"i", "a"}},
       {"-i", "a", "where", "[1]"}},
      {"value with blanks splits", "ffmpeg -i ${i}", {{"i", "a b"}}, {"-i", "a", "b"}},
      {"quoted value stays whole", "ffmpeg -i \"${i}\"", {{"i", "a b"}}, {"-i", "a b"}},
      {"value without placeholder ignored", "ffmpeg -i x", {{"zz", "1"}}, {"-i", "x"}},
      {"unknown long placeholder substituted",
       "ffmpeg ${logo} x",
       {{"logo", "-i l.png"}},
       {"-i", "l.png", "x"}},
  };
  for (const Case& c : cases) {
    Profile p{"t", c.tmpl};
    // A Profile built from a name and a command has no variables yet, so they are derived here
    // from the same template. Substitution does not depend on a declaration: the scan declares
    // nothing for ${logo}, yet its value "-i l.png" is filled in and becomes two arguments.
    p.Variables.Variable = variables::findVariablesFromInput(c.tmpl).value;
    auto [cmd, err] = p.MakeStartComand(Values(c.values));
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(cmd.Args, c.want) << c.name;
  }
}

// A template that holds only blanks, line breaks or comment lines leaves nothing to run, and that
// is reported as an error rather than as a command without arguments.
TEST_F(ProfilesTest, EmptyTemplateIsDangerous) {
  for (std::string tmpl : {"", "   \n\t", "// only a comment", "// a\n  // b\n"}) {
    Profile p{"t", tmpl};
    auto [cmd, err] = p.MakeStartComand({});
    EXPECT_EQ(err.Text(), "empty startup comand (Danger profile)") << tmpl;
  }
}

TEST_F(ProfilesTest, ApplicationChoice) {
  SetMainApplication("/usr/bin/ffmpeg");
  // The application is passed with id 0 and is found under id 1 below: the store numbers new
  // entries itself.
  store_.Applications().UpdateApplications({{0, "/opt/alt/ffmpeg"}});
  struct Case {
    // Only an id present in the list selects an alternative. No id, 0 and the unknown 42 all fall
    // back to the main application without an error.
    std::optional<int64_t> app;
    const char* want;
  } cases[] = {{std::nullopt, "/usr/bin/ffmpeg"},
               {1, "/opt/alt/ffmpeg"},
               {0, "/usr/bin/ffmpeg"},
               {42, "/usr/bin/ffmpeg"}};
  for (const Case& c : cases) {
    Profile p{"t", "ffmpeg -i x", c.app};
    // The chosen application replaces the program word of the template, and "-i x" stays as the
    // arguments. The profile gets the main path and the list explicitly here, while the store call
    // below has to find both by itself.
    EXPECT_EQ(
        p.MakeStartComand({}, store_.GetMainApplication(), &store_.Applications()).value.Program,
        c.want);
    // The store builds a listed profile the same way.
    LoadProfile({std::make_shared<ProfileListElement>(
        ProfileListElement{1, std::make_shared<Profile>(p)})});
    // The result is followed unchecked, which is valid because the element with id 1 has just been
    // loaded.
    EXPECT_EQ(store_.MakeStartComand(1, {})->value.Program, c.want);
  }
  // Profiles naming a vanished application are detached and reported.
  LoadProfile({std::make_shared<ProfileListElement>(
                   ProfileListElement{3, std::make_shared<Profile>(Profile{"a", "x", 1})}),
               std::make_shared<ProfileListElement>(
                   ProfileListElement{4, std::make_shared<Profile>(Profile{"b", "x", 42})}),
               std::make_shared<ProfileListElement>(
                   ProfileListElement{5, std::make_shared<Profile>(Profile{"c", "x"})})});
  // The new list no longer has application 1, and 42 was never in it, so profiles 3 and 4 are
  // reported. Profile 5 names no application and is left out.
  auto [ids, apps] = UpdateAlterApp({{0, "/opt/other"}});
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 4}));
  ASSERT_EQ(apps.Apl.size(), 1u);
  // Numbering goes on after the removed entry: the first application had id 1, so this one gets 2.
  // A profile that still held the old id could not end up with the new program by accident.
  EXPECT_EQ(apps.Apl[0].Id, 2);
  // Detaching clears the field to "no application"; the profile itself stays in the list.
  EXPECT_FALSE(GetProfileById(3)->Application);
}

TEST_F(ProfilesTest, ListOperations) {
  auto el = [](int64_t id, const char* cmd) {
    return std::make_shared<ProfileListElement>(
        ProfileListElement{id, std::make_shared<Profile>(Profile{"p", cmd})});
  };
  // Ids may have gaps, and element 20 has no profile at all. It still counts when the next id is
  // chosen.
  LoadProfile({el(3, "ffmpeg -i a"), el(12, "ffmpeg -i b"),
               std::make_shared<ProfileListElement>(ProfileListElement{20, nullptr})});
  // Built-ins go only into an empty list, so profiles loaded earlier are not mixed with them.
  EXPECT_FALSE(MakeStartupList());
  // Asking for an id also uses it up: 20 is the highest, this call takes 21, and the profile added
  // next gets 22.
  EXPECT_EQ(GetNextProfID(), 21);
  EXPECT_EQ(AddProfile(std::make_shared<Profile>(Profile{"n", "ffmpeg -i ${i}"})), 22);
  EXPECT_EQ(GetIdProfileByCmd("ffmpeg -i b").value, 12);
  // Commands are matched by their exact text; one more blank is enough to miss.
  EXPECT_EQ(GetIdProfileByCmd("ffmpeg  -i b").err.Text(), "profile not found");
  EXPECT_FALSE(GetProfileById(20));  // a stored element without a profile is skipped
  EXPECT_FALSE(GetProfileById(99));
  EXPECT_TRUE(UpdateProfileDirect(12, "renamed", "ffmpeg -i ${i} ${o} ${o}"));
  // The update derives the variables again from the new command: one ${i} and two ${o} make three.
  EXPECT_EQ(GetProfileById(12)->Variables.Variable->size(), 3u);
  EXPECT_FALSE(UpdateProfileDirect(99, "x", "y"));
  EXPECT_TRUE(DeleteProfile(12));
  EXPECT_FALSE(DeleteProfile(12));
  std::vector<int64_t> ids;
  // Reads only the element's id, since element 20 is still listed and its profile pointer is null.
  for (const auto& e : GetProfileList()) ids.push_back(e->Id);
  // 12 was deleted and 21 was handed out without a profile, so neither appears.
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 20, 22}));
  EXPECT_EQ(AddProfile(std::make_shared<Profile>(Profile{"n", "x"})), 23);  // ids never reused
}

// CalcNames takes the name from the NAME lines of the command and overwrites the empty one given
// here. The last such line counts even though its closing quote is missing.
TEST_F(ProfilesTest, CalcNamesLastNameLineWins) {
  Profile p{"", "ffmpeg -i x\nNAME \"first\"\nNAME \"second\" trailing\nNAME \"open"};
  p.CalcNames();
  EXPECT_EQ(p.Name, "open");
  Profile q{"", "NAME \"one\"\n"};
  q.CalcNames();
  EXPECT_EQ(q.Name, "one");
  EXPECT_FALSE(q.CalсVars());
}

TEST_F(ProfilesTest, JsonRoundTrip) {
  MakeStartupList();
  auto p = GetProfileById(7);
  // The exact text is compared, so key order matters as well. An unset application is written as
  // null, and profile_type does not appear because the type is empty.
  EXPECT_EQ(
      base::ToJson(*p),
      R"({"name":"SIMPLE TESTCARD","command":"// Simple testcard with 8 color bars and 1kHz )"
      R"(tone\n// You don't need any input file, just run it\nffmpeg -re -f lavfi -i  )"
      R"(pal100bars=size=1920x1080:rate=25 -c:v libx264 -g 12 -b:v 2M -f mpegts ${o}\nNAME )"
      R"(\"SIMPLE TESTCARD\"","application":null,"variable":{"Variable":[{"desc":"o","data":)"
      R"({"name":"Output #0","description":"","command":"","default":"","extension":null}}]}})");
  Profile typed{"n", "c", 2};
  typed.Type = "manual";
  std::string json = base::ToJson(typed);
  // Variables that were never derived are written as null, not as an empty list, and a type that
  // is set adds the profile_type key at the end.
  EXPECT_EQ(json, R"({"name":"n","command":"c","application":2,"variable":{"Variable":null},)"
                  R"("profile_type":"manual"})");
  Profile back;
  // FromJson fills the object passed to it and returns an error, so a false result means success.
  ASSERT_FALSE(Profile::FromJson(base::ParseJson(json).value, back));
  EXPECT_EQ(back.Application, 2);
  EXPECT_EQ(back.Type, "manual");
  // The null comes back as unset, which keeps "never derived" apart from "derived, but none
  // found".
  EXPECT_FALSE(back.Variables.Variable);
}

}  // namespace
}  // namespace ffrule::ffprofile
