// The program's name, version and build revision (About), and the usage and
// version texts compiled into the executable. About is filled once before
// main's work starts (InitAbout) and read-only afterwards.
#pragma once
#include <string>
#include <string_view>

#include "base/json.h"

namespace help {

struct About {
  std::string app_name;
  std::string version;  // "<date> / <commit>"
  std::string commit;   // first 8 characters of the revision
  std::string date;     // commit date as 2026-08-19, "-" when unknown
  std::string bin;      // program path as given on the command line
  std::string user_agent;

  std::string String() const { return app_name + " - " + version; }
  void WriteJson(base::JsonWriter& w) const;
};

// Fills the About record from the build record and the program path.
void InitAbout(std::string_view bin);
// Same, from given build values: the revision and its commit time (RFC
// 3339), each empty when the build recorded none.
About MakeAbout(std::string_view revision, std::string_view vcs_time, std::string_view bin);
const About& GetAbout();

// The texts of templates/usage.txt and templates/version.txt filled in with
// the About record.
std::string UsageText();
std::string VersionText();

// Fills "{{.key}}" fields of a template text from About (keys as in JSON).
std::string RenderTemplate(std::string_view tmpl, const About& a);

}  // namespace help
