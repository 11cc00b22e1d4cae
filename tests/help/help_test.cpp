#include "help/help.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <regex>

#include "help/build_info.h"

namespace help {
namespace {

TEST(About, FromBuildRecord) {
  About a = MakeAbout("04067bf8c1d2e3f4", "2026-08-19T18:36:11Z", "/usr/bin/x");
  EXPECT_EQ(a.version, "2026-08-19 / 04067bf8");
  EXPECT_EQ(a.commit, "04067bf8");
  EXPECT_EQ(a.user_agent, "Morvo - streamer/2026-08-19 / 04067bf8");
  EXPECT_EQ(a.String(), "Morvo - streamer - 2026-08-19 / 04067bf8");
  About none = MakeAbout("", "", "x");
  EXPECT_EQ(none.date, "-");
  EXPECT_EQ(none.commit, "");
  EXPECT_EQ(none.version, "- / ");
  EXPECT_EQ(base::ToJson(none),
            R"({"app_name":"Morvo - streamer","version":"- / ","commit":"","date":"-","bin":"x",)"
            R"("user_agent":"Morvo - streamer/- / "})");
}

TEST(About, DateAndCommitForms) {
  struct Case {
    const char* revision;
    const char* time;
    const char* version;
  } cases[] = {
      // The date is the commit time's own, in the offset git wrote it with.
      {"04067bf8c1d2e3f4", "2026-08-19T23:30:00-02:00", "2026-08-19 / 04067bf8"},
      {"04067bf8c1d2e3f4", "2026-08-20T00:10:00+02:00", "2026-08-20 / 04067bf8"},
      // A time that cannot be read gives "-"; the revision stays.
      {"04067bf8c1d2e3f4", "yesterday", "- / 04067bf8"},
      {"04067bf8c1d2e3f4", "", "- / 04067bf8"},
      // A revision shorter than 8 characters is kept whole.
      {"abc", "2026-08-19T18:36:11Z", "2026-08-19 / abc"},
  };
  for (const Case& c : cases) {
    About a = MakeAbout(c.revision, c.time, "x");
    EXPECT_EQ(a.version, c.version) << c.revision << " " << c.time;
    EXPECT_EQ(a.user_agent, std::string("Morvo - streamer/") + c.version) << c.time;
    EXPECT_EQ(a.date, std::string(c.version).substr(0, std::string(c.version).find(' '))) << c.time;
  }
}

struct RunResult {
  int status;
  std::string out;
};

RunResult RunBinary(const std::string& args) {
  // A cross-built binary runs through the build's emulator (empty natively).
  std::string emulator = FFV_EMULATOR;
  std::string cmd =
      (emulator.empty() ? "" : emulator + " ") + FFV_BINARY + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = pclose(p);
  return {WEXITSTATUS(st), out};
}

TEST(CommandLine, TextsAndStatus) {
  struct Case {
    std::string args;
    int status;
    std::string starts_with;
  } cases[] = {
      {"", 0, "Morvo - streamer v"},
      {"help", 0, "Morvo - streamer v"},
      {"--help", 0, "Morvo - streamer v"},
      {"-h", 0, "Morvo - streamer v"},
      {"version", 0, "Morvo - streamer v"},
      {"-v", 0, "Morvo - streamer v"},
      {"-x", 1, "Unknown argument: -x\nMore information: "},
      {"-d", 1, "Unknown argument: -d\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunBinary(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out.substr(0, c.starts_with.size()), c.starts_with) << c.args << ": " << r.out;
  }
  RunResult usage = RunBinary("help");
  EXPECT_NE(usage.out.find("Usage:"), std::string::npos);
  EXPECT_NE(usage.out.find(std::string(FFV_BINARY) + " command|conf keys"), std::string::npos);
  EXPECT_NE(usage.out.find("-d (--debug)"), std::string::npos);
  RunResult version = RunBinary("--version");
  EXPECT_NE(version.out.find("(commit:"), std::string::npos);
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
  // The executable names the commit date and the revision when it was
  // built from a checkout, "-" and nothing otherwise.
  EXPECT_TRUE(std::regex_match(
      version.out,
      std::regex(
          R"(Morvo - streamer v(\d{4}-\d{2}-\d{2} / ([0-9a-f]{8})|- / ) \(commit:([0-9a-f]{8})?\)\n)")))
      << version.out;
  RunResult unknown = RunBinary("-x");
  EXPECT_EQ(unknown.out,
            "Unknown argument: -x\nMore information: " + std::string(FFV_BINARY) + " help\n");
}

// The texts of an executable built from this checkout name its last commit:
// its revision and the date of its commit time, as git tells them now.
TEST(CommandLine, VersionTextsNameTheCheckout) {
  std::string rev, time;
  {
    std::string cmd = std::string("git -c safe.directory=") + FFV_SOURCE_DIR + " -C " +
                      FFV_SOURCE_DIR + " log -1 --format=%H%n%cI 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::array<char, 256> line;
    if (p && fgets(line.data(), line.size(), p)) rev = line.data();
    if (p && fgets(line.data(), line.size(), p)) time = line.data();
    if (p) pclose(p);
    while (!rev.empty() && rev.back() == '\n') rev.pop_back();
    while (!time.empty() && time.back() == '\n') time.pop_back();
  }
  if (time.empty()) rev.clear();
  // The record the build wrote is what git says of the tree it built.
  EXPECT_EQ(BuildRevision(), rev);
  EXPECT_EQ(BuildTime(), time);
  const std::string commit = rev.substr(0, 8);
  const std::string version = (time.empty() ? "-" : time.substr(0, 10)) + " / " + commit;
  if (!rev.empty()) {
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d{4}-\d{2}-\d{2} / [0-9a-f]{8})")))
        << version;
  }
  const std::string line = "Morvo - streamer v" + version + " (commit:" + commit + ")\n";
  EXPECT_EQ(RunBinary("version").out, line);
  EXPECT_EQ(RunBinary("help").out.substr(0, line.size() + 1), line + "\n");
  // The service's start-up line, before it finds no configuration.
  RunResult start = RunBinary("/nonexistent/ffv-config.json");
  EXPECT_EQ(start.status, 1);
  EXPECT_NE(start.out.find("Morvo - streamer - " + version + "\n"), std::string::npos) << start.out;
}

}  // namespace
}  // namespace help
