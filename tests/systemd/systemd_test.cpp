/*
 * Checks the text of the generated unit, its installation and lookup, the prompt for answers and
 * the systemctl steps, without touching the host's own services. Folders are passed in and point
 * into scratch directories, and systemctl is looked up through a replaced PATH. CreateService
 * writes what ServiceText returns, so its tests compare the file with that function, whose exact
 * output the first test fixes.
 */
#include "systemd/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "testutil/host_standins.h"

namespace systemd {
namespace {

namespace fs = std::filesystem;
using testutil::Mode;
using testutil::ScratchDir;
using testutil::Slurp;

// Pins the complete text. Paths without special characters must appear in ExecStart unquoted.
TEST(ServiceText, PlainPathsAsTheyAre) {
  EXPECT_EQ(ServiceText("/usr/local/bin/app", "/etc/morvo/morvo.conf"),
            "[Unit]\n"
            "Description=Morvo Application\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "User=root\n"
            "WorkingDirectory=/root\n"
            "ExecStart=/usr/local/bin/app /etc/morvo/morvo.conf\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// Each path is handled on its own, so only the one that needs it is quoted. Inside the quotes %
// and $ are doubled, because systemd would expand them. Backslashes and double quotes get a
// backslash, and control characters become \x escapes. A single quote needs the surrounding quotes
// but no escape.
TEST(ServiceText, PathsSystemdWouldSplitOrExpandAreQuoted) {
  struct Case {
    std::string binary, config, want;
  } cases[] = {
      {"/usr/local/bin/app", "/etc/my conf/a.conf", R"(/usr/local/bin/app "/etc/my conf/a.conf")"},
      {"/opt/my app/bin", "/etc/a.conf", R"("/opt/my app/bin" /etc/a.conf)"},
      {"/bin/app", "/etc/%n.conf", R"(/bin/app "/etc/%%n.conf")"},
      {"/bin/app", "/etc/$HOME.conf", R"(/bin/app "/etc/$$HOME.conf")"},
      {"/bin/app", R"(/etc/a\b.conf)", R"(/bin/app "/etc/a\\b.conf")"},
      {"/bin/app", R"(/etc/"q".conf)", R"(/bin/app "/etc/\"q\".conf")"},
      {"/bin/app", "/etc/it's.conf", R"(/bin/app "/etc/it's.conf")"},
      {"/bin/app", "/etc/tab\there.conf", R"(/bin/app "/etc/tab\x09here.conf")"},
      // A line feed would end the line and start a directive of its own.
      {"/bin/app", "/etc/a\nExecStartPre=/bin/evil",
       R"(/bin/app "/etc/a\x0aExecStartPre=/bin/evil")"},
  };
  for (const Case& c : cases) {
    std::string text = ServiceText(c.binary, c.config);
    // The line feeds on both sides make this match a whole line, so extra text after the expected
    // command would fail.
    EXPECT_NE(text.find("\nExecStart=" + c.want + "\n"), std::string::npos) << c.config << "\n"
                                                                            << text;
    // The plain unit has 14 lines. A line feed that got through from a path would make it 15.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14) << c.config;
  }
}

TEST(CreateService, WritesTheUnitWithItsModeReplacingAnOldOne) {
  ScratchDir dir("ffv_unit");
  Folders f{(dir / "lib/systemd/system").string(), (dir / "etc").string()};
  // Under this mask a file created with 0644 would end up as 0600 and a folder with 0755 as 0700.
  // The checks below pass only if the modes are set regardless of the mask.
  mode_t old_mask = ::umask(077);
  ASSERT_FALSE(CreateService("/usr/local/bin/app", "/etc/morvo/morvo.conf", "morvo", f));
  fs::path unit = dir / "lib/systemd/system/morvo.service";
  EXPECT_EQ(Mode(unit), 0644u);
  EXPECT_EQ(Mode(dir / "lib/systemd/system"), 0755u);
  // The parent folder did not exist either, so folders created on the way must get the same mode.
  EXPECT_EQ(Mode(dir / "lib/systemd"), 0755u);
  EXPECT_EQ(Slurp(unit), ServiceText("/usr/local/bin/app", "/etc/morvo/morvo.conf"));

  // Narrows the old file's mode first, so the second call has to set 0644 again and cannot simply
  // keep what it finds.
  fs::permissions(unit, fs::perms(0600));
  ASSERT_FALSE(CreateService("/usr/bin/other", "/etc/o.conf", "morvo", f));
  ::umask(old_mask);
  EXPECT_EQ(Mode(unit), 0644u);
  EXPECT_EQ(Slurp(unit), ServiceText("/usr/bin/other", "/etc/o.conf"));
  // Nothing but the unit is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(unit.parent_path()), fs::directory_iterator()), 1);
}

TEST(CreateService, Failures) {
  ScratchDir dir("ffv_unit");
  std::ofstream(dir / "file") << "x";
  // A file cannot be renamed over a folder, so in the second case the unit is written under
  // another name and fails at the final rename. The first case fails earlier, because a regular
  // file stands where a parent folder is needed.
  fs::create_directories(dir / "units/morvo.service");  // a folder where the file goes
  struct Case {
    std::string unit_dir;
    std::string want_prefix;
  } cases[] = {
      {(dir / "file/system").string(), "failed to create systemd service directory: mkdir "},
      {(dir / "units").string(), "failed to write systemd service file: rename "},
  };
  for (const Case& c : cases) {
    base::Error e =
        CreateService("/bin/app", "/etc/a.conf", "morvo", Folders{c.unit_dir, "/nonexistent"});
    EXPECT_TRUE(e.Text().starts_with(c.want_prefix)) << e.Text();
  }
  // The one entry is the folder made above, so the failed rename left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "units"), fs::directory_iterator()), 1);
}

// An entry in either folder makes the service exist, but only one in the admin folder counts as
// overriding.
TEST(ServiceExists, EitherFolderAnyEntry) {
  ScratchDir dir("ffv_unit");
  Folders f{(dir / "lib").string(), (dir / "etc").string()};
  fs::create_directories(f.unit_dir);
  fs::create_directories(f.admin_unit_dir);
  std::ofstream(dir / "lib/packaged.service") << "";
  std::ofstream(dir / "etc/admin.service") << "";
  // The link's target does not exist, so a check that followed links would miss it. The entry
  // itself must be enough.
  fs::create_symlink(dir / "nowhere", dir / "etc/dangling.service");
  struct Case {
    const char* name;
    bool exists;
    bool overridden;
  } cases[] = {
      {"packaged", true, false},
      {"admin", true, true},
      {"dangling", true, true},
      {"absent", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServiceExists(c.name, f), c.exists) << c.name;
    EXPECT_EQ(OverridingUnit(c.name, f).has_value(), c.overridden) << c.name;
  }
  // Folders that do not exist give a plain false.
  EXPECT_FALSE(ServiceExists("morvo", Folders{"/nonexistent/a", "/nonexistent/b"}));
}

// The expected name is that of the test program, so renaming that program means changing it here
// as well.
TEST(GetBinaryPath, TheRunningExecutable) {
  auto [path, err] = GetBinaryPath();
  ASSERT_FALSE(err);
  EXPECT_TRUE(fs::path(path).is_absolute()) << path;
  // By name rather than by inode: under an emulator /proc/self/exe is the
  // emulator's own file, while its name is still this program's.
  EXPECT_EQ(fs::path(path).filename(), "ffv_tests") << path;
  EXPECT_TRUE(fs::is_regular_file(path)) << path;
}

// Reads every answer from one stream, as the wizard does.
TEST(PromptUser, LinesFromOneBufferAndTheEndOfInput) {
  // Blanks, tabs and carriage returns around an answer are trimmed. The blank line is a valid
  // empty answer without an error. The last piece has no line feed, so its text is discarded and
  // the result is EOF, as it is for the read after it.
  std::string input = "first\n  second  \n\n\tthird\r\nunfinished";
  // The stream reads straight from the string's memory, so the string must stay alive and
  // unchanged until the stream is closed.
  std::FILE* in = fmemopen(input.data(), input.size(), "r");
  char* out_buf = nullptr;
  size_t out_size = 0;
  std::FILE* out = open_memstream(&out_buf, &out_size);
  struct Want {
    std::string text;
    std::string err;
  } wants[] = {{"first", ""}, {"second", ""}, {"", ""}, {"third", ""}, {"", "EOF"}, {"", "EOF"}};
  int i = 0;
  for (const Want& w : wants) {
    // Every call gets the same stream, because input already buffered in it would be lost to a
    // newly opened one.
    auto [text, err] = PromptUser("Q" + std::to_string(i++) + ": ", in, out);
    EXPECT_EQ(text, w.text) << i;
    EXPECT_EQ(err.Text(), w.err) << i;
  }
  std::fclose(in);
  std::fclose(out);
  // The buffer and its size are reliable only after the stream is closed or flushed, hence the
  // closing above. Prompts are written even when the input has ended. The buffer belongs to the
  // caller and is released with free.
  EXPECT_EQ(std::string(out_buf, out_size), "Q0: Q1: Q2: Q3: Q4: Q5: ");
  std::free(out_buf);
}

// The map gives an exit status per systemctl subcommand, and a subcommand not listed succeeds. In
// the "enable" case the reload passes, enable exits with 1 and start is never called.
TEST(EnableAndStartService, RunsTheStepsInOrderUntilOneFails) {
  struct Case {
    std::map<std::string, int> status;
    std::string want_err;
    std::vector<std::string> want_calls;
  } cases[] = {
      {{}, "", {"daemon-reload", "enable morvo.service", "start morvo.service"}},
      {{{"daemon-reload", 1}}, "failed to reload systemd daemon: exit status 1", {"daemon-reload"}},
      {{{"enable", 1}},
       "failed to enable service: exit status 1",
       {"daemon-reload", "enable morvo.service"}},
      {{{"start", 5}},
       "failed to start service: exit status 5",
       {"daemon-reload", "enable morvo.service", "start morvo.service"}},
  };
  for (const Case& c : cases) {
    ScratchDir dir("ffv_systemctl");
    testutil::WriteSystemctl(dir / "bin", dir / "calls", c.status);
    // The scratch folder comes first, so its systemctl is found before one installed on the host.
    testutil::ScopedPath path((dir / "bin").string() + ":/usr/bin:/bin");
    base::Error e = EnableAndStartService("morvo");
    EXPECT_EQ(e.Text(), c.want_err);
    // The failing step is itself among the recorded calls; what must be absent is any step after
    // it.
    EXPECT_EQ(testutil::SystemctlCalls(dir / "calls"), c.want_calls) << c.want_err;
  }
}

// PATH names a folder that was never created, so the first step cannot launch anything. The error
// then comes from exec and not from an exit status.
TEST(EnableAndStartService, NoSystemctl) {
  ScratchDir dir("ffv_systemctl");
  testutil::ScopedPath path((dir / "empty").string());
  base::Error e = EnableAndStartService("morvo");
  EXPECT_TRUE(e.Text().starts_with("failed to reload systemd daemon: exec systemctl: "))
      << e.Text();
}

}  // namespace
}  // namespace systemd
