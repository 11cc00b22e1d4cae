/*
 * Pins how a command's text yields the generated profile and process names: a fixed prefix
 * followed by the command's 12-character hash.
 */
#include "morvo_claster/auto_create/auto_create.h"

#include <gtest/gtest.h>

namespace morvo_claster::auto_create {
namespace {

TEST(AutoCreateTest, NamesComeFromTheHashOfTheExactText) {
  struct Case {
    std::string command;
    std::string hash;
  } cases[] = {
      {"abc", "ba7816bf8f01"},
      {"", "e3b0c44298fc"},
  };
  // Both names carry the same hash, so a change in CmdHash would rename the profile and the
  // process together.
  for (const auto& c : cases) {
    EXPECT_EQ(CmdHash(c.command), c.hash) << c.command;
    EXPECT_EQ(CreateProfileName(c.command), "AUTO_CREATE_PROFILE: " + c.hash) << c.command;
    EXPECT_EQ(CreateProcessName(c.command), "AUTO_CREATE_STREAM: " + c.hash) << c.command;
  }
  // No trimming: a trailing blank makes another command.
  EXPECT_NE(CmdHash(" -i a.ts"), CmdHash(" -i a.ts "));
  EXPECT_EQ(CmdHash(" -i a.ts").size(), 12u);
}

}  // namespace
}  // namespace morvo_claster::auto_create
