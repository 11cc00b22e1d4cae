// Commands built from the built-in profiles, run under the real ffmpeg.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "ffrule/ffprofile/ffprofile.h"

namespace ffrule::ffprofile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// Runs the command until `done` holds (checked twice a second, at most
// `bound`), then stops it with SIGTERM so that it finishes its file.
int RunUntil(const StartCommand& cmd, const std::function<bool()>& done,
             std::chrono::milliseconds bound) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0), dup2(devnull, 1), dup2(devnull, 2);
    std::vector<char*> argv{const_cast<char*>(cmd.Program.c_str())};
    for (const auto& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline && !done()) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(500ms);
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; i++) {  // up to 20 s to finish the file
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(100ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

class FfmpegRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.MakeStartupList());
    dir_ = fs::temp_directory_path() /
           ("ffv-ffmpeg-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // "codec,duration" of the first stream of a file, as ffprobe reads it.
  static std::string Probe(const fs::path& file) {
    return Capture(
        "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name "
        "-show_entries format=format_name,duration -of default=nw=1 '" +
        file.string() + "' 2>&1");
  }

  static double Duration(const std::string& probe) {
    auto pos = probe.find("duration=");
    return pos == std::string::npos ? 0 : std::atof(probe.c_str() + pos + 9);
  }

  fs::path dir_;
  ProfileStore store_;
};

TEST_F(FfmpegRunTest, SimpleTestcardToFile) {
  fs::path out = dir_ / "testcard.ts";
  variables::VariablesValueMap values;
  values.AddValue("o", out.string());
  auto [cmd, err] = *store_.MakeStartComand(7, values);
  ASSERT_FALSE(err);
  // -y is not in this template: the output must not exist yet. A loaded
  // machine encodes slower than real time: the run lasts until it wrote enough.
  RunUntil(
      cmd, [&] { return Duration(Probe(out)) > 1.0; }, 60s);
  ASSERT_TRUE(fs::exists(out));
  std::string probe = Probe(out);
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("format_name=mpegts"), std::string::npos) << probe;
  EXPECT_GT(Duration(probe), 0.5) << probe;
}

TEST_F(FfmpegRunTest, StaticFileStreaming) {
  fs::path in = dir_ / "input.mp4";
  fs::path out = dir_ / "looped.ts";
  ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 1 "
                         "-pix_fmt yuv420p '" +
                         in.string() + "'")
                            .c_str()),
            0);
  variables::VariablesValueMap values;
  values.AddValue("i", in.string());
  values.AddValue("o", out.string());
  auto [cmd, err] = *store_.MakeStartComand(8, values);
  ASSERT_FALSE(err);
  EXPECT_EQ(cmd.Args,
            (std::vector<std::string>{"-re", "-stream_loop", "-1", "-i", in.string(), "-vcodec",
                                      "mpeg4", "-aspect", "16:9", "-f", "mpegts", out.string()}));
  RunUntil(
      cmd, [&] { return Duration(Probe(out)) > 2.0; }, 60s);
  std::string probe = Probe(out);
  EXPECT_NE(probe.find("codec_name=mpeg4"), std::string::npos) << probe;
  EXPECT_NE(probe.find("format_name=mpegts"), std::string::npos) << probe;
  // The one-second input was looped: more than one second came out.
  EXPECT_GT(Duration(probe), 1.5) << probe;
}

}  // namespace
}  // namespace ffrule::ffprofile
