// `init` of the real executable as root, in a mount namespace of its own:
// scratch folders are bound over /etc/morvo, /opt, /usr/lib/systemd/system
// and /etc/systemd/system, and / is read-only there, so a write anywhere
// else fails. A systemctl stand-in first on PATH records its calls.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "testutil/free_port.h"
#include "testutil/host_standins.h"
#include "testutil/http_client.h"
#include "testutil/service_process.h"

namespace init_e2e {
namespace {

using namespace std::chrono_literals;
using testutil::Mode;
using testutil::ScratchDir;
using testutil::Slurp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using testutil::FreePort;

// POST /api/auth with HTTP Basic credentials; the status, or -1 when
// nothing answered.
int Login(int port, const std::string& user, const std::string& password) {
  return testutil::HttpCall(port, "POST", "/api/auth",
                            {"Authorization: Basic " + base::Base64Encode(user + ":" + password)})
      .status;
}

// Splits the wizard's log into lines, checks that each starts with a timestamp and returns the
// lines without it, so that tests can compare the rest exactly. A line without a stamp is a
// non-fatal failure and is kept as it is, so a message that ran over two lines would be reported
// here as well as in the comparison.
std::vector<std::string> LogLines(const std::string& err) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    lines.push_back(std::regex_replace(line, kStamp, ""));
  }
  return lines;
}

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "ns" folders are the upper halves of the read-only overlays and only supply mount
    // points; the "etc-", "lib-" and "opt" folders are what gets bound and receives the writes.
    // "tmp" becomes the wizard's TMPDIR and "cwd" its working folder.
    for (const char* d : {"ns/etc/morvo", "ns/etc/systemd/system", "ns/usr/lib/systemd/system",
                          "etc-morvo", "etc-units", "lib-units", "opt", "tmp", "cwd"}) {
      fs::create_directories(s_ / d);
    }
    testutil::WriteSystemctl(s_ / "bin", s_ / "systemctl.log");
    std::string why;
    if (!Permitted(why))
      GTEST_SKIP() << "init end-to-end runs need mount namespaces (unshare --mount as root "
                      "with bind and overlay mounts), not permitted here: "
                   << why;
  }
  // The service that a test leaves running has replaced the shell through exec, and unshare
  // replaced itself with that shell, so the signal reaches the service itself.
  void TearDown() override { ns_.Stop(SIGTERM, 20s); }

  // The namespace: the fixed folders bound to scratch ones, / read-only,
  // then `command` from the scratch "cwd" folder.
  std::string Script(const std::string& command) {
    std::string s = s_.path().string();
    // The order matters. The mounts are made private first so that none of them spreads to the
    // host, and "set -e" ends the script at the first failing mount, before the command could
    // touch real folders. The scratch folder is bound onto itself to become a mount of its own,
    // which stays writable when / turns read-only; a bind made after that would inherit the
    // read-only flag. The "cd" comes last so that it enters the writable mount.
    return fmt::format(
        "set -e\n"
        "mount --make-rprivate /\n"
        // Read-only overlays give the folders to bind over where the host
        // has none, without writing to the host.
        "mount -t overlay ffv-init -o lowerdir={0}/ns/etc:/etc /etc\n"
        "mount -t overlay ffv-init -o lowerdir={0}/ns/usr/lib:/usr/lib /usr/lib\n"
        "mount --bind {0}/etc-morvo /etc/morvo\n"
        "mount --bind {0}/etc-units /etc/systemd/system\n"
        "mount --bind {0}/lib-units /usr/lib/systemd/system\n"
        "mount --bind {0}/opt /opt\n"
        "mount --bind {0} {0}\n"
        "{1}"
        "mount -o remount,bind,ro /\n"
        "cd {0}/cwd\n"
        "{2}\n",
        s, KeepWritable(), command);
  }

  // The folder of a sanitizer's report files stays writable, so a report of
  // the program run in the namespace still fails the test run.
  static std::string KeepWritable() {
    std::string binds;
    // log_path is a file name prefix, so its parent is the folder to keep. With
    // "halt_on_error=1:log_path=/tmp/r/asan" the second group is "/tmp/r/asan" and the added line
    // is "mount --bind /tmp/r /tmp/r".
    for (const char* var : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* opts = std::getenv(var);
      if (!opts) continue;
      std::cmatch m;
      if (std::regex_search(opts, m, std::regex("(^|:)log_path=([^:]+)"))) {
        fs::path dir = fs::path(m[2].str()).parent_path();
        // A folder that does not exist gets no bind: the mount would fail and, under "set -e", end
        // the whole script.
        if (fs::is_directory(dir)) binds += fmt::format("mount --bind {0} {0}\n", dir.string());
      }
    }
    return binds;
  }

  // Tries the essential mounts once per test process and keeps the verdict and its reason in
  // statics, so later tests skip or go on without another probe. On success `why` becomes empty.
  static bool Permitted(std::string& why) {
    static int state = 0;  // 0 unknown, 1 yes, 2 no
    static std::string reason;
    if (state == 0) {
      ScratchDir probe("ffv_init_probe");
      for (const char* d : {"ns/etc/morvo", "ns/etc/systemd/system", "ns/usr/lib/systemd/system",
                            "etc-morvo", "etc-units", "lib-units", "opt"}) {
        fs::create_directories(probe / d);
      }
      std::string s = probe.path().string();
      std::string script = fmt::format(
          "set -e; mount --make-rprivate /; "
          "mount -t overlay ffv-init -o lowerdir={0}/ns/etc:/etc /etc; "
          "mount -t overlay ffv-init -o lowerdir={0}/ns/usr/lib:/usr/lib /usr/lib; "
          "mount --bind {0}/etc-morvo /etc/morvo; mount --bind {0}/opt /opt; "
          "mount -o remount,bind,ro /",
          s);
      // The redirection stands outside the quotes, so the calling shell opens probe.out before the
      // namespace exists, and it stays writable after / is remounted read-only. The mounts vanish
      // with the namespace when its shell ends.
      std::string cmd = "unshare --mount sh -c '" + script + "' > " + s + "/probe.out 2>&1";
      if (geteuid() != 0) {
        reason = "not root";
        state = 2;
      } else if (std::system(cmd.c_str()) != 0) {
        reason = Slurp(probe / "probe.out");
        state = 2;
      } else {
        state = 1;
      }
    }
    why = reason;
    return state == 1;
  }

  // Starts `init` in the namespace with `answers` piped to its standard
  // input and `path` as its PATH; `then` runs afterwards in the same namespace.
  void Launch(const std::string& answers, const std::string& path, const std::string& then = "") {
    // The temporary stream is closed at the end of this statement, so the answers are complete on
    // disk before the shell reads them.
    std::ofstream(s_ / "answers") << answers;
    std::string s = s_.path().string();
    // "set +e" undoes the script's "set -e", so that a failing wizard still gets its status
    // recorded. The status of a pipeline is that of its last command, here the wizard and not cat.
    // The PATH assignment covers the wizard alone; mount and cat are still found through the
    // test's own PATH.
    std::string command = fmt::format(
        "set +e\n"
        // Piped all at once, as a script would: later prompts still get theirs.
        "cat {0}/answers | PATH={1} TMPDIR={0}/tmp {2} init > {0}/init.out 2> {0}/init.err\n"
        "echo $? > {0}/init.status\n"
        "{3}",
        s, path, FFV_BINARY, then);
    ASSERT_TRUE(ns_.Start({.argv = {"unshare", "--mount", "sh", "-c", Script(command)},
                           .output = s_ / "ns.log",
                           .null_stdin = true}));
  }
  // Whether the namespace's shell has ended within `bound`.
  bool Reap(std::chrono::seconds bound) { return ns_.Wait(bound) >= 0; }
  // The wizard's exit status once it ended (-1 when it did not in time).
  int InitStatus(std::chrono::seconds bound = 60s) {
    // Polls for the status file instead of waiting for the shell, because the shell may live on as
    // the service.
    auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      std::string text = Slurp(s_ / "init.status");
      // The shell creates the file before echo fills it, so only the closing newline shows that
      // the number is complete: "0\n" gives 0.
      if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
      // A shell that ended without a status, for example after a failed mount, will not write one
      // any more, so waiting out the deadline would be pointless.
      if (!ns_.Running()) break;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "init did not end: " << Slurp(s_ / "ns.log");
    return -1;
  }
  boost::json::object Config(const std::string& name) {
    // A file that is missing or malformed fails the test here and yields an empty object; a later
    // at() on it then throws.
    auto [v, err] = base::ParseJson(Slurp(s_ / ("etc-morvo/" + name + ".conf")));
    EXPECT_FALSE(err) << err.Text();
    return v.is_object() ? v.as_object() : boost::json::object();
  }
  // No secret of the configuration shows on the terminal.
  void ExpectNoSecretShown(const boost::json::object& c) {
    std::string shown = Slurp(s_ / "init.out") + Slurp(s_ / "init.err");
    for (const char* k : {"user", "password", "api_key"}) {
      ASSERT_TRUE(c.contains(k)) << k;
      std::string secret(c.at(k).as_string());
      // The pattern also guards the search below it: an empty value would be found in any text.
      EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << k;
      EXPECT_EQ(shown.find(secret), std::string::npos) << k;
    }
  }

  // Declared before the process, so that the process object is destroyed first, while the folder
  // it works in still exists.
  ScratchDir s_{"ffv_init"};
  testutil::ServiceProcess ns_;
};

TEST_F(InitTest, EnterAtEveryPromptWithCurrentFFmpeg) {
  // The program's own ffmpeg wins over Debian's older one on PATH.
  testutil::WriteFakeFFmpeg(s_ / "opt/morvo/bin/ffmpeg",
                            "ffmpeg version 7.0.2-static https://example.org");
  // Five empty lines answer three configuration prompts and two service prompts. A current ffmpeg
  // is found, so the download question is not asked.
  Launch("\n\n\n\n\n", (s_ / "bin").string() + ":/usr/bin:/bin");
  ASSERT_TRUE(Reap(60s));
  ASSERT_EQ(InitStatus(), 0) << Slurp(s_ / "ns.log") << Slurp(s_ / "init.err");
  // The answers come from a pipe and are not echoed, so each prompt is followed directly by the
  // next output, without a line break.
  EXPECT_EQ(Slurp(s_ / "init.out"),
            "🚀 Starting morvo-streamer initialization...\n"
            "⚙️  Setup configuration\n"
            "Enter service name (default: morvo): "
            "Enter config file path (default: /etc/morvo/morvo.conf): "
            "Enter server listen port (default: 8018): "
            "FFmpeg found at: /opt/morvo/bin/ffmpeg (version 7.0.2)\n"
            "FFmpeg version 7.0.2 is up to date.\n"
            "Do you want to create a systemd service for automatic startup? [Y/n]: "
            "Do you want to enable and start the service now? [Y/n]: ");
  EXPECT_EQ(LogLines(Slurp(s_ / "init.err")),
            (std::vector<std::string>{
                "Checking ffmpeg installation...",
                "Created config file: /etc/morvo/morvo.conf with database path: /opt/morvo/db and "
                "working "
                "directory: /opt/morvo",
                "Creating systemd service...",
                "Systemd service created successfully at /usr/lib/systemd/system/morvo.service",
                "Enabling and starting the systemd service...",
                "Systemd service enabled and started successfully!",
                "You can check the service status with: sudo systemctl status morvo.service",
            }));

  // The file holds the user, the password and the API key, so only its owner may read it.
  EXPECT_EQ(Mode(s_ / "etc-morvo/morvo.conf"), 0600u);
  EXPECT_EQ(Mode(s_ / "opt/morvo"), 0755u);
  boost::json::object c = Config("morvo");
  EXPECT_EQ(c.at("listen"), ":8018");
  EXPECT_EQ(c.at("db_path"), "/opt/morvo/db");
  EXPECT_EQ(c.at("working_directory"), "/opt/morvo");
  ExpectNoSecretShown(c);

  fs::path unit = s_ / "lib-units/morvo.service";
  EXPECT_EQ(Mode(unit), 0644u);
  EXPECT_EQ(Slurp(unit), std::string("[Unit]\n"
                                     "Description=Morvo Application\n"
                                     "After=network.target\n"
                                     "\n"
                                     "[Service]\n"
                                     "Type=simple\n"
                                     "Restart=always\n"
                                     "RestartSec=5\n"
                                     "User=root\n"
                                     "WorkingDirectory=/root\n"
                                     "ExecStart=") +
                             fs::canonical(FFV_BINARY).string() +
                             " /etc/morvo/morvo.conf\n"
                             "\n"
                             "[Install]\n"
                             "WantedBy=multi-user.target\n");
  // The comparison covers the order too: systemd has to reload its units before it can enable and
  // start a new one.
  EXPECT_EQ(
      testutil::SystemctlCalls(s_ / "systemctl.log"),
      (std::vector<std::string>{"daemon-reload", "enable morvo.service", "start morvo.service"}));
  // Nothing but the expected files was written.
  EXPECT_TRUE(fs::is_empty(s_ / "etc-units"));
  // This folder was the wizard's TMPDIR, so no temporary file is left behind.
  EXPECT_TRUE(fs::is_empty(s_ / "tmp"));
}

// End of input is not the same as Enter at the yes/no questions: both offer "Y" as the default,
// yet here the download is skipped and no unit is written. The three configuration prompts do fall
// back to their defaults, and the exit status is still 0.
TEST_F(InitTest, EndOfInputTakesTheDefaultsAndStopsAtTheUnit) {
  // No ffmpeg on PATH: the download question meets the end of input too.
  Launch("", (s_ / "bin").string());
  ASSERT_TRUE(Reap(60s));
  ASSERT_EQ(InitStatus(), 0) << Slurp(s_ / "ns.log") << Slurp(s_ / "init.err");
  EXPECT_EQ(Slurp(s_ / "init.out"),
            "🚀 Starting morvo-streamer initialization...\n"
            "⚙️  Setup configuration\n"
            "Enter service name (default: morvo): "
            "Enter config file path (default: /etc/morvo/morvo.conf): "
            "Enter server listen port (default: 8018): "
            "FFmpeg not found in system.\n"
            "Would you like to download and install ffmpeg? [Y/n]: "
            "Skipping ffmpeg installation.\n"
            "Do you want to create a systemd service for automatic startup? [Y/n]: ");
  EXPECT_EQ(LogLines(Slurp(s_ / "init.err")),
            (std::vector<std::string>{
                "Warning: Failed to read user input: EOF",
                "Using default service name: morvo",
                "Warning: Failed to read user input: EOF",
                "Using default config path: /etc/morvo/morvo.conf",
                "Warning: Failed to read user input: EOF",
                "Using default port: 8018",
                "Checking ffmpeg installation...",
                "Created config file: /etc/morvo/morvo.conf with database path: /opt/morvo/db and "
                "working "
                "directory: /opt/morvo",
                "Creating systemd service...",
                "Warning: Failed to read user input: EOF",
            }));
  boost::json::object c = Config("morvo");
  EXPECT_EQ(c.at("listen"), ":8018");
  ExpectNoSecretShown(c);
  EXPECT_TRUE(fs::is_empty(s_ / "lib-units"));
  // The log appears with the first systemctl call, so its absence shows that there was none.
  EXPECT_FALSE(fs::exists(s_ / "systemctl.log"));
  EXPECT_FALSE(fs::exists(s_ / "opt/morvo/bin"));
}

TEST_F(InitTest, TheServiceRunsOnTheNewConfiguration) {
  int port = FreePort();
  // Debian's ffmpeg is older than recommended: the update is declined.
  Launch(fmt::format("my-svc\n\n{}\nn\n\n\n", port), (s_ / "bin").string() + ":/usr/bin:/bin",
         fmt::format("exec {} /etc/morvo/my-svc.conf > {}/service.log 2>&1", FFV_BINARY,
                     s_.path().string()));
  // There is no Reap before this, unlike in the other tests: the shell turns into the service and
  // does not end by itself.
  ASSERT_EQ(InitStatus(), 0) << Slurp(s_ / "ns.log") << Slurp(s_ / "init.err");
  std::string out = Slurp(s_ / "init.out");
  // The installed version differs between hosts, so only its form is matched. The text ends in "Do
  // you want" to show that "n" leads straight to the systemd question.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("Warning: Your ffmpeg version \\([0-9.]+\\) is older than "
                      "recommended \\(7\\.0\\)\nWould you like to download and "
                      "install the recommended version\\? \\[Y/n\\]: Do you want")))
      << out;
  boost::json::object c = Config("my-svc");
  EXPECT_EQ(c.at("listen"), boost::json::value(fmt::format(":{}", port)));
  EXPECT_EQ(c.at("working_directory"), "/opt/my-svc");
  ExpectNoSecretShown(c);
  EXPECT_NE(
      Slurp(s_ / "lib-units/my-svc.service")
          .find("ExecStart=" + fs::canonical(FFV_BINARY).string() + " /etc/morvo/my-svc.conf\n"),
      std::string::npos);

  // The generated user and password log in; a wrong password does not.
  std::string user(c.at("user").as_string()), password(c.at("password").as_string());
  // The service may still be starting, and Login gives -1 while nothing answers, so the login is
  // repeated until it returns 200 or the time is up.
  auto deadline = Clock::now() + 60s;
  int status = -1;
  while (Clock::now() < deadline && (status = Login(port, user, password)) != 200) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status, 200) << Slurp(s_ / "service.log");
  // Checked only after a successful login, so the 401 is a refusal by a running service and not a
  // sign of one still starting.
  EXPECT_EQ(Login(port, user, password + "x"), 401);
  EXPECT_TRUE(fs::exists(s_ / "opt/my-svc/db"));
}

}  // namespace
}  // namespace init_e2e
