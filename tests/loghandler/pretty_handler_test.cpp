/*
 * Checks how a log record becomes one line of text, with and without terminal colours, and when
 * colours are wanted at all. Most cases call Format directly on records that share one fixed time,
 * so whole lines can be compared. One test instead installs the handler and clock process-wide,
 * logs through the free functions and resets both before it asserts.
 */
#include "loghandler/pretty_handler.h"

#include <gtest/gtest.h>

#include <set>

namespace loghandler {
namespace {

using namespace std::chrono;

// 16:36:11 UTC with an offset of 7200 s prints as 18:36:11. The extra 999 us show that
// milliseconds are cut to .042, not rounded to .043.
base::Time Fixed() {
  return base::Time(sys_days{2026y / 8 / 19} + 16h + 36min + 11s + 42ms + 999us, 7200, "CEST");
}

base::log::Record Rec(int level, std::string msg, std::vector<base::log::Attr> attrs = {}) {
  return base::log::Record{Fixed(), level, std::move(msg), std::move(attrs)};
}

// Levels without a name print as an offset: 2 is INFO+2, uncoloured even with colours on, and -6
// is DEBUG-2, counted from -4. A repeated key keeps its last value.
TEST(PrettyHandler, LineFormatByteForByte) {
  struct Case {
    bool color;
    base::log::Record rec;
    std::string want;
  } cases[] = {
      {false, Rec(0, "Start server"), "2026/08/19 [18:36:11.042] INFO: Start server\n"},
      {true, Rec(0, "Start server"),
       "2026/08/19 [18:36:11.042] \x1b[34mINFO:\x1b[0m \x1b[36mStart server\x1b[0m\n"},
      {true, Rec(-4, "d", {{"id", 7}}),
       "2026/08/19 [18:36:11.042] \x1b[35mDEBUG:\x1b[0m \x1b[36md\x1b[0m \x1b[92m[ id: \"7\" "
       "]\x1b[0m\n"},
      {true, Rec(4, "w"), "2026/08/19 [18:36:11.042] \x1b[33mWARN:\x1b[0m \x1b[36mw\x1b[0m\n"},
      {true, Rec(8, "e"), "2026/08/19 [18:36:11.042] \x1b[31mERROR:\x1b[0m \x1b[36me\x1b[0m\n"},
      {true, Rec(2, "odd"), "2026/08/19 [18:36:11.042] INFO+2: \x1b[36modd\x1b[0m\n"},
      {false, Rec(-6, "low"), "2026/08/19 [18:36:11.042] DEBUG-2: low\n"},
      {false, Rec(4, "port in use", {{"error", base::Error::New("port 1234 is already in use")}}),
       "2026/08/19 [18:36:11.042] WARN: port in use [ error: \"port 1234 is already in use\" ]\n"},
      {false, Rec(0, "flags", {{"ok", true}, {"ok", false}}),
       "2026/08/19 [18:36:11.042] INFO: flags [ ok: \"false\" ]\n"},
      {false, Rec(0, "t", {{"at", base::Time(sys_days{2026y / 1 / 2} + 3h, 0, "UTC")}}),
       "2026/08/19 [18:36:11.042] INFO: t [ at: \"2026-01-02 03:00:00 +0000 UTC\" ]\n"},
  };
  for (const Case& c : cases) {
    // Format returns the line, so no sink is needed, and the minimum level 0 does not stop it
    // formatting records at -4 or -6.
    PrettyHandler h(nullptr, Options{0, c.color});
    EXPECT_EQ(h.Format(c.rec), c.want) << c.rec.message;
  }
}

TEST(PrettyHandler, AttributesQuotedInAnyOrder) {
  PrettyHandler h(nullptr, Options{0, false});
  std::string line = h.Format(Rec(0, "Start process", {{"name", "a\tb \"c\""}, {"id", 12}}));
  std::set<std::string> allowed = {
      "2026/08/19 [18:36:11.042] INFO: Start process [ name: \"a\\tb \\\"c\\\"\", id: \"12\" ]\n",
      "2026/08/19 [18:36:11.042] INFO: Start process [ id: \"12\", name: \"a\\tb \\\"c\\\"\" ]\n"};
  EXPECT_TRUE(allowed.count(line)) << line;
}

TEST(PrettyHandler, LevelsAndPlainLines) {
  std::vector<std::string> lines;
  auto h = std::make_shared<PrettyHandler>([&](std::string_view s) { lines.emplace_back(s); },
                                           Options{0, false});
  base::log::SetHandler(h);
  base::log::SetClock(Fixed);
  base::log::Debug("hidden");
  base::log::Info("shown", {{"n", 1u}});
  // The message's own newline must not produce a second one in the output.
  base::log::Println("plain line\n");
  base::log::SetClock(nullptr);
  // The callback refers to the local `lines`, so it is uninstalled before ASSERT_EQ, which leaves
  // the test on failure.
  base::log::SetHandler(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2026/08/19 [18:36:11.042] INFO: shown [ n: \"1\" ]\n");
  EXPECT_EQ(lines[1], "2026/08/19 [18:36:11.042] INFO: plain line\n");
}

TEST(ColorWanted, EnvironmentAndTerminal) {
  // Standard output of a test run is a pipe or a file, never a terminal here
  // unless run by hand; NO_COLOR and TERM=dumb switch colours off regardless.
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(ColorWanted(1));
  unsetenv("NO_COLOR");
  setenv("TERM", "dumb", 1);
  EXPECT_FALSE(ColorWanted(1));
  unsetenv("TERM");
  // With both variables cleared, a pipe still gets no colours.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(ColorWanted(fds[1]));
  close(fds[0]), close(fds[1]);
}

}  // namespace
}  // namespace loghandler
