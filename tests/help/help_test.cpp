#include "help/help.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <regex>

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

  // A build names its project version; the commit stays beside it.
  About built = MakeAbout("04067bf8c1d2e3f4", "2026-08-19T18:36:11Z", "x", "0.1");
  EXPECT_EQ(built.version, "0.1");
  EXPECT_EQ(built.commit, "04067bf8");
  EXPECT_EQ(built.date, "2026-08-19");
  EXPECT_EQ(built.String(), "Morvo - streamer - 0.1");
  EXPECT_EQ(MakeAbout("", "", "x", "0.1").version, "0.1");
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
  // The executable names its project version, and the commit when it was
  // built from a checkout.
  EXPECT_TRUE(std::regex_match(
      version.out, std::regex(R"(Morvo - streamer v\d+(\.\d+)+ \(commit:([0-9a-f]{8})?\)\n)")))
      << version.out;
  RunResult unknown = RunBinary("-x");
  EXPECT_EQ(unknown.out,
            "Unknown argument: -x\nMore information: " + std::string(FFV_BINARY) + " help\n");
}

}  // namespace
}  // namespace help
