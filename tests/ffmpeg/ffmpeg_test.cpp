/*
 * Checks how ffmpeg is found, its version judged and its download offered, mostly against fake
 * executables in scratch folders. Tables of inputs cover the plain functions. LocatorTest drives
 * CheckFFmpeg and CheckAndPromptInstall through an Env that carries the install folder, the
 * download URL and both streams, so answers go in and the printed text comes back as strings. An
 * accepted offer shows itself by the error of a download that cannot succeed, a declined one by no
 * error.
 */
#include "ffmpeg/ffmpeg.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testutil/host_standins.h"

namespace ffmpeg {
namespace {

namespace fs = std::filesystem;
using testutil::ScratchDir;
using testutil::WriteFakeFFmpeg;

// Parts compare as numbers, not as text, so 7.10 is above 7.9 and 10.0 above 9.9. A part that is
// no number counts as zero too: 7.x equals 7.0.
TEST(CompareVersions, NumericPartsMissingCountAsZero) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"7", "7.0", 0},     {"7.0", "7", 0},    {"7.0", "7.0", 0},  {"6.1.1", "7.0", -1},
      {"7.0.2", "7.0", 1}, {"7.10", "7.9", 1}, {"10.0", "9.9", 1}, {"5.1.9", "7.0", -1},
      {"7.x", "7.0", 0},   {"", "0", 0},       {"8", "7.0.9", 1},  {"7.0.0.1", "7", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// The static build is the one for the processor this executable runs on.
TEST(DownloadURL, NamesTheBuildOfThisExecutablesTarget) {
#if defined(__x86_64__)
  const std::string want = "amd64";
#elif defined(__arm__)
  const std::string want = "armhf";
#else
  // On other processors the expected flavour comes from the function itself, so there only the
  // archive name and the URL built from it are really checked.
  const std::string want = BuildFlavour();
#endif
  EXPECT_EQ(BuildFlavour(), want);
  EXPECT_EQ(ArchiveName(), "ffmpeg-release-" + want + "-static.tar.xz");
  EXPECT_TRUE(DownloadURL().starts_with("https://")) << DownloadURL();
  EXPECT_TRUE(DownloadURL().ends_with("/ffmpeg/releases/" + ArchiveName())) << DownloadURL();
}

TEST(GetFFmpegVersion, ReadsTheDottedNumber) {
  ScratchDir dir("ffv_ffmpeg");
  struct Case {
    std::string line;
    int status;
    std::string want;
    std::string want_err;
  } cases[] = {
      {"ffmpeg version 7.0.2-static https://example.org Copyright (c) 2000-2024", 0, "7.0.2", ""},
      {"ffmpeg version 6.1 Copyright", 0, "6.1", ""},
      {"ffmpeg version 7.1.1.5 Copyright", 0, "7.1.1", ""},
      {"ffmpeg version N-113348-g0a5813fc68 Copyright", 0, "",
       "could not parse ffmpeg version from output"},
      {"ffmpeg version 7.0.2", 1, "", "exit status 1"},
  };
  int i = 0;
  for (const Case& c : cases) {
    fs::path bin = dir / ("ffmpeg" + std::to_string(i++));
    WriteFakeFFmpeg(bin, c.line, c.status);
    auto [version, err] = getFFmpegVersion(bin.string());
    EXPECT_EQ(version, c.want) << c.line;
    EXPECT_EQ(err.Text(), c.want_err) << c.line;
  }
  // A program that cannot be started gives an error of its own kind, told apart from a bad exit
  // status by its prefix.
  auto [none, err] = getFFmpegVersion((dir / "absent").string());
  EXPECT_TRUE(err.Text().starts_with("exec ")) << err.Text();
}

// Runs the real program, so the host must have ffmpeg 4 or later at this path; without it the test
// fails rather than being skipped.
TEST(GetFFmpegVersion, DebianFFmpeg) {
  auto [version, err] = getFFmpegVersion("/usr/bin/ffmpeg");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GE(CompareVersions(version, "4"), 0) << version;
}

class LocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.install_dir = (dir_ / "opt/bin").string();
    // Nothing listens there: a download that starts fails at once.
    env_.url = "https://127.0.0.1:9/ffmpeg/releases/" + ArchiveName();
  }

  // Runs the check with these answers on its terminal.
  base::Error Check(const std::string& answers) {
    // The stream reads straight from this copy, which therefore has to be writable and live until
    // the stream is closed.
    std::string input = answers;
    env_.in = fmemopen(input.data(), input.size(), "r");
    if (input.empty()) env_.in = std::fopen("/dev/null", "r");
    char* buf = nullptr;
    size_t size = 0;
    env_.out = open_memstream(&buf, &size);
    base::Error e = CheckAndPromptInstall(env_);
    std::fclose(env_.in);
    // The memory stream sets buf and size for good only when flushed or closed, so the close has
    // to come before the text is copied out.
    std::fclose(env_.out);
    out_.assign(buf, size);
    std::free(buf);
    return e;
  }

  ScratchDir dir_{"ffv_locate"};
  Env env_;
  // What the last Check printed; each call replaces it.
  std::string out_;
};

TEST_F(LocatorTest, OwnFolderWinsOverThePath) {
  WriteFakeFFmpeg(dir_ / "opt/bin/ffmpeg", "ffmpeg version 7.0.2-static");
  WriteFakeFFmpeg(dir_ / "path/ffmpeg", "ffmpeg version 6.0");
  // The relative entry comes first, so the search has to get past it to reach the absolute folder
  // behind it.
  testutil::ScopedPath path("relative:" + (dir_ / "path").string());
  auto [info, err] = CheckFFmpeg(env_);
  ASSERT_FALSE(err);
  EXPECT_TRUE(info.Found);
  EXPECT_EQ(info.Path, (dir_ / "opt/bin/ffmpeg").string());
  EXPECT_EQ(info.Version, "7.0.2");

  fs::remove(dir_ / "opt/bin/ffmpeg");
  auto [on_path, perr] = CheckFFmpeg(env_);
  ASSERT_FALSE(perr);
  EXPECT_EQ(on_path.Path, (dir_ / "path/ffmpeg").string());
  EXPECT_EQ(on_path.Version, "6.0");

  // With the own folder and the path both empty, the result is Found set to false and no error.
  testutil::ScopedPath none((dir_ / "empty").string());
  auto [missing, merr] = CheckFFmpeg(env_);
  EXPECT_FALSE(merr);
  EXPECT_FALSE(missing.Found);
}

TEST_F(LocatorTest, FoundVersions) {
  struct Case {
    std::string version;
    std::string answers;
    bool downloads;
    std::string want_out;
  } cases[] = {
      {"7.0", "", false,
       "FFmpeg found at: {bin} (version 7.0)\nFFmpeg version 7.0 is up to date.\n"},
      {"7.1.1", "", false,
       "FFmpeg found at: {bin} (version 7.1.1)\nFFmpeg version 7.1.1 is up to date.\n"},
      {"6.1.1", "\n", true, ""},
      {"6.1.1", "y\n", true, ""},
      {"6.1.1", "YES\n", true, ""},
      {"6.1.1", "n\n", false, ""},
      {"6.1.1", "later\n", false, ""},
      {"6.1.1", "", false, ""},  // the end of input counts as no
  };
  std::string bin = (dir_ / "opt/bin/ffmpeg").string();
  for (const Case& c : cases) {
    WriteFakeFFmpeg(bin, "ffmpeg version " + c.version + " Copyright");
    base::Error e = Check(c.answers);
    std::string want = c.want_out;
    // An empty want_out stands for the upgrade prompt. That text names 6.1.1 outright, so such a
    // case has to use this version.
    if (want.empty()) {
      want =
          "FFmpeg found at: {bin} (version 6.1.1)\n"
          "Warning: Your ffmpeg version (6.1.1) is older than recommended (7.0)\n"
          "Would you like to download and install the recommended version? [Y/n]: ";
      // This line is printed before the download is tried, so it is expected even though the
      // download then fails.
      if (c.downloads) want += std::string("Downloading ffmpeg for ") + BuildFlavour() + "...\n";
    }
    want.replace(want.find("{bin}"), 5, bin);
    EXPECT_EQ(out_, want) << c.version << " " << c.answers;
    if (c.downloads) {
      EXPECT_TRUE(e.Text().starts_with("failed to download ffmpeg: ")) << e.Text();
    } else {
      EXPECT_FALSE(e) << e.Text();
    }
  }
}

TEST_F(LocatorTest, NotFound) {
  // Keeps an ffmpeg installed on the host from being found; the install folder has none in this
  // test.
  testutil::ScopedPath path((dir_ / "empty").string());
  struct Case {
    std::string answers;
    bool downloads;
  } cases[] = {{"n\n", false}, {"", false}, {"\n", true}};
  for (const Case& c : cases) {
    base::Error e = Check(c.answers);
    std::string want =
        "FFmpeg not found in system.\nWould you like to download and install ffmpeg? [Y/n]: ";
    want += c.downloads ? std::string("Downloading ffmpeg for ") + BuildFlavour() + "...\n"
                        : "Skipping ffmpeg installation.\n";
    EXPECT_EQ(out_, want) << c.answers;
    // Declining is no error; the only error here is that of the download that was started.
    EXPECT_EQ(bool(e), c.downloads) << e.Text();
  }
}

// The version error stops the check before anything is printed, so the waiting yes has no prompt
// to answer.
TEST_F(LocatorTest, UnreadableVersionFailsWithTheWholeChainAndOffersNothing) {
  WriteFakeFFmpeg(dir_ / "opt/bin/ffmpeg", "ffmpeg version N-113348-g0a5813fc68");
  base::Error e = Check("y\n");
  EXPECT_EQ(e.Text(),
            "failed to check ffmpeg: failed to get ffmpeg version: could not parse ffmpeg version "
            "from output");
  EXPECT_EQ(out_, "");
}

// Case and surrounding blanks are ignored but the whole word must match, so yep is a no. A last
// line without a newline still counts, while input that ends before any text is a no.
TEST(PromptUser, Answers) {
  struct Case {
    std::string input;
    bool yes;
  } cases[] = {
      {"\n", true},
      {"y\n", true},
      {"  Yes \r\n", true},
      {"YES", true},
      {"n\n", false},
      {"no\n", false},
      {"yep\n", false},
      {"", false},
      {std::string(70000, ' ') + "y\n", false},  // longer than an answer may be
  };
  for (const Case& c : cases) {
    std::string input = c.input;
    Env env;
    // The end of input is met at once on /dev/null, whereas fmemopen may refuse a buffer of size
    // zero.
    env.in =
        input.empty() ? std::fopen("/dev/null", "r") : fmemopen(input.data(), input.size(), "r");
    env.out = std::fopen("/dev/null", "w");
    // Only the start of the input goes into the failure message, since one case is 70000 blanks
    // long.
    EXPECT_EQ(PromptUser("? ", env), c.yes) << c.input.substr(0, 20);
    std::fclose(env.in);
    std::fclose(env.out);
  }
}

}  // namespace
}  // namespace ffmpeg
