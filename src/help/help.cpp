/*
 * Builds the About record from the build's revision and commit time, and fills the embedded help
 * texts from it. InitAbout must run first: before it the record's fields are empty, and UsageText
 * and VersionText would print blanks. MakeAbout and RenderTemplate use only their arguments, not
 * the shared record.
 */
#include "help/help.h"

#include "base/embedded.h"
#include "base/json_record.h"
#include "help/build_info.h"

namespace help {

namespace embedded {
std::span<const base::EmbeddedFile> Files();
}

namespace {
About about_record;  // written once by InitAbout before other threads start
}

FFV_JSON_RECORD(About, ("", "About"), (app_name, "app_name"), (version, "version"),
                (commit, "commit"), (date, "date"), (bin, "bin"), (user_agent, "user_agent"))
FFV_JSON_WRITER(About)

About MakeAbout(std::string_view revision, std::string_view vcs_time, std::string_view bin) {
  About a;
  a.app_name = "Morvo - streamer";
  // A shorter or empty revision is taken whole, as substr stops at the end.
  a.commit = std::string(revision.substr(0, 8));
  a.date = "-";
  if (!vcs_time.empty()) {
    auto [t, err] = base::Time::ParseRfc3339(vcs_time);
    // The first ten characters are the date; a time that does not parse leaves "-".
    if (!err) a.date = t.Rfc3339().substr(0, 10);
  }
  // With neither revision nor time recorded this gives "- / ".
  a.version = a.date + " / " + a.commit;
  a.bin = std::string(bin);
  a.user_agent = a.app_name + "/" + a.version;
  return a;
}

void InitAbout(std::string_view bin) {
  about_record = MakeAbout(BuildRevision(), BuildTime(), bin);
}

const About& GetAbout() { return about_record; }

// One pass from left to right: in "v{{.commit}}!" open is 1 and close is 10, so the key is the 6
// characters from 4, and scanning resumes at 12. Inserted values are not scanned again, an unknown
// key yields nothing, and a field left unclosed is copied as it stands.
std::string RenderTemplate(std::string_view tmpl, const About& a) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = tmpl.find("{{.", pos);
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find("}}", open);
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(pos, open - pos));
    std::string_view key = tmpl.substr(open + 3, close - open - 3);
    if (key == "app_name")
      out += a.app_name;
    else if (key == "version")
      out += a.version;
    else if (key == "commit")
      out += a.commit;
    else if (key == "date")
      out += a.date;
    else if (key == "bin")
      out += a.bin;
    else if (key == "user_agent")
      out += a.user_agent;
    pos = close + 2;
  }
  out.append(tmpl.substr(pos));
  return out;
}

static std::string Render(std::string_view path) {
  const base::EmbeddedFile* f = base::FindEmbedded(embedded::Files(), path);
  // A template that is not embedded gives an empty text, not an error.
  return f ? RenderTemplate(f->data, GetAbout()) : std::string();
}

std::string UsageText() { return Render("templates/usage.txt"); }
std::string VersionText() { return Render("templates/version.txt"); }

}  // namespace help
