// The wizard run in this process on scratch folders, with a systemctl
// stand-in and an ffmpeg look-alike, answering from a piped buffer.
#include "cmd/initializer/initializer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <regex>
#include <set>

#include "base/json.h"
#include "testutil/config_keys.h"
#include "testutil/driven_clock.h"
#include "testutil/host_standins.h"

namespace cmd::initializer {
namespace {

namespace fs = std::filesystem;
using testutil::Mode;
using testutil::ScratchDir;
using testutil::Slurp;

// The wizard's log lines without their time stamps, each checked to be
// the time on the wizard's clock (kClockStart, shown in the local zone).
std::vector<std::string> LogLines(const std::string& err) {
  // The hour is left open because the local zone decides it: noon UTC reads 14:00:00 two hours to
  // the east.
  static const std::regex kStamp(R"(^2001/06/1[456] \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // A line without a stamp fails here but is still kept unchanged, so the comparisons that
    // follow show it too.
    EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    lines.push_back(std::regex_replace(line, kStamp, ""));
  }
  return lines;
}

// Compares whole lines, so a line that merely contains the text does not count. Tests that know
// only the start of a line use starts_with instead.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives each test a scratch folder and an Env whose paths all lie inside it. Run replaces out_
// (the prompts) and log_ (the log lines without stamps) on every call, but files the wizard made
// stay behind, so a test that loops over cases has to remove them itself.
class WizardTest : public ::testing::Test {
 protected:
  // Noon in UTC: the local date stays the 14th to the 16th in every zone.
  static constexpr auto kClockStart =
      std::chrono::sys_days{std::chrono::year{2001} / std::chrono::June / 15} +
      std::chrono::hours{12};

  void SetUp() override {
    env_.clock = std::make_shared<testutil::DrivenClock>(kClockStart);
    env_.config_dir = (dir_ / "etc/morvo").string();
    env_.opt_dir = (dir_ / "opt").string();
    env_.units = {(dir_ / "lib/systemd/system").string(), (dir_ / "etc/systemd/system").string()};
    env_.ffmpeg.install_dir = (dir_ / "opt/morvo/bin").string();
    env_.ffmpeg.url = "https://127.0.0.1:9/unreachable.tar.xz";
    // An ffmpeg that is already current keeps the locator from offering a download, so by default
    // the wizard asks five questions. The address above points at this machine, so that a test
    // which does reach the download fails without using the network.
    testutil::WriteFakeFFmpeg(dir_ / "opt/morvo/bin/ffmpeg", "ffmpeg version 7.0.2-static");
    testutil::WriteSystemctl(dir_ / "bin", dir_ / "systemctl.log");
  }

  // Runs the wizard with `answers` piped in (the input ends after them),
  // with the stand-in systemctl first on PATH.
  int Run(const std::string& answers, std::string path = "") {
    if (path.empty()) path = (dir_ / "bin").string() + ":/usr/bin:/bin";
    // fmemopen reads straight from the buffer it is given, so this copy has to live until env_.in
    // is closed.
    std::string input = answers;
    // Some C libraries refuse a zero-length fmemopen, so an empty answer string is played by
    // /dev/null, which reports the end of input at once.
    env_.in =
        input.empty() ? std::fopen("/dev/null", "r") : fmemopen(input.data(), input.size(), "r");
    char *out = nullptr, *err = nullptr;
    size_t out_size = 0, err_size = 0;
    env_.out = open_memstream(&out, &out_size);
    env_.err = open_memstream(&err, &err_size);
    int status = 0;
    {
      testutil::ScopedPath scoped(path);
      status = cmd::initializer::Run(env_);
    }
    // open_memstream brings its pointer and size up to date only on a flush or close, so the
    // streams are closed before out and err are read. The buffers then belong to this function,
    // which frees them once they are copied.
    std::fclose(env_.in);
    std::fclose(env_.out);
    std::fclose(env_.err);
    out_.assign(out, out_size);
    log_ = LogLines(std::string(err, err_size));
    std::free(out);
    std::free(err);
    return status;
  }

  // A file that does not parse is reported here and yields an empty object, so a later at() throws
  // instead of comparing a made-up value.
  boost::json::object Config(const std::string& name = "morvo") {
    auto [v, err] = base::ParseJson(Slurp(dir_ / ("etc/morvo/" + name + ".conf")));
    EXPECT_FALSE(err) << err.Text();
    return v.is_object() ? v.as_object() : boost::json::object();
  }
  std::vector<std::string> Calls() { return testutil::SystemctlCalls(dir_ / "systemctl.log"); }
  // The wizard runs inside the test program, so the unit has to name this binary. readlink adds no
  // terminating zero, hence the explicit length; on failure it returns -1 and the result is an
  // empty string.
  std::string Binary() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }

  ScratchDir dir_{"ffv_wizard"};
  Env env_;
  std::string out_;
  std::vector<std::string> log_;
};

TEST_F(WizardTest, EnterAtEveryPrompt) {
  // The five line feeds answer, in order, service name, configuration path, port, creating the
  // service, and starting it.
  ASSERT_EQ(Run("\n\n\n\n\n"), 0);
  std::string conf = (dir_ / "etc/morvo/morvo.conf").string();
  std::string work = (dir_ / "opt/morvo").string();
  std::string unit = env_.units.unit_dir + "/morvo.service";
  // Piped answers are not echoed, so prompts that follow each other run together on one line.
  // Comparing the whole text also shows that nothing else was printed.
  EXPECT_EQ(out_,
            "🚀 Starting morvo-streamer initialization...\n"
            "⚙️  Setup configuration\n"
            "Enter service name (default: morvo): "
            "Enter config file path (default: " +
                conf +
                "): "
                "Enter server listen port (default: 8018): "
                "FFmpeg found at: " +
                work +
                "/bin/ffmpeg (version 7.0.2)\n"
                "FFmpeg version 7.0.2 is up to date.\n"
                "Do you want to create a systemd service for automatic startup? [Y/n]: "
                "Do you want to enable and start the service now? [Y/n]: ");
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "Checking ffmpeg installation...",
                      "Created config file: " + conf + " with database path: " + work +
                          "/db and working directory: " + work,
                      "Creating systemd service...",
                      "Systemd service created successfully at " + unit,
                      "Enabling and starting the systemd service...",
                      "Systemd service enabled and started successfully!",
                      "You can check the service status with: sudo systemctl status morvo.service",
                  }));

  // The first configuration: its keys in order, fresh distinct secrets.
  EXPECT_EQ(Mode(conf), 0600u);
  // The working folder is open to other users for reading, unlike the configuration, which holds
  // the secrets.
  EXPECT_EQ(Mode(work), 0755u);
  boost::json::object c = Config();
  EXPECT_EQ(testutil::KeysOf(c), testutil::ConfigKeys());
  std::set<std::string> secrets;
  for (const char* k : {"user", "password", "api_key"}) {
    std::string s(c.at(k).as_string());
    EXPECT_TRUE(std::regex_match(s, std::regex("[0-9a-f]{64}"))) << k;
    // A secret belongs in the file alone: it must show up neither in the prompts nor in the log.
    // The set then proves the three differ, since equal ones would collapse into one entry.
    EXPECT_EQ(out_.find(s), std::string::npos) << k;
    for (const auto& l : log_) EXPECT_EQ(l.find(s), std::string::npos) << k;
    secrets.insert(s);
  }
  EXPECT_EQ(secrets.size(), 3u);
  EXPECT_EQ(c.at("listen"), ":8018");
  EXPECT_EQ(std::string(c.at("db_path").as_string()), work + "/db");
  EXPECT_EQ(std::string(c.at("working_directory").as_string()), work);
  EXPECT_EQ(c.at("log_clear_time"), 7);
  EXPECT_EQ(c.at("auto_input").at("started_port"), 9000);
  EXPECT_EQ(c.at("auto_input").at("ended_port"), 9999);

  // The expected text comes from ServiceText itself, so this checks which binary and configuration
  // the wizard passes on, not the layout of the unit.
  EXPECT_EQ(Slurp(unit), systemd::ServiceText(Binary(), conf));
  EXPECT_EQ(Mode(unit), 0644u);
  // The order matters: systemd has to reread its unit files before it can enable or start one that
  // was just written.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable morvo.service",
                                               "start morvo.service"}));
}

TEST_F(WizardTest, ServiceNameRule) {
  // The first name has capitals and an underscore, the second a blank; each is refused and the
  // question is asked again. The third passes, two Enters take the default path and port, and n
  // declines the service.
  ASSERT_EQ(Run("My_Service\nmy service\nmy-service-2\n\n\nn\n"), 0);
  int refused = std::count(log_.begin(), log_.end(),
                           "Invalid service name. Use only lowercase letters, numbers, and '-'.");
  EXPECT_EQ(refused, 2);
  // The four line feeds are the greeting, the setup heading and the two ffmpeg lines. A refusal
  // therefore goes to the log and adds no line to the output.
  EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 4) << out_;
  EXPECT_TRUE(fs::exists(dir_ / "etc/morvo/my-service-2.conf"));
  EXPECT_EQ(std::string(Config("my-service-2").at("working_directory").as_string()),
            (dir_ / "opt/my-service-2").string());
  EXPECT_TRUE(Has(log_, "Skipping systemd service creation."));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(WizardTest, Ports) {
  struct Case {
    std::string answer;
    std::string listen;
    // True when the answer is refused with a warning and the default is used. An empty answer
    // gives the same port but no warning. Leading digits are enough, so 8080xyz counts as 8080,
    // while 0, 65536, a negative number and one too large for an integer are refused.
    bool invalid;
  } cases[] = {
      {"", ":8018", false},        {"8080", ":8080", false},
      {"8080xyz", ":8080", false}, {"1", ":1", false},
      {"65535", ":65535", false},  {"0", ":8018", true},
      {"65536", ":8018", true},    {"abc", ":8018", true},
      {"-1", ":8018", true},       {"99999999999999999999", ":8018", true},
  };
  for (const Case& c : cases) {
    // An existing configuration is kept unchanged, so without this each case after the first would
    // read back the first case's port.
    fs::remove_all(dir_ / "etc/morvo");
    ASSERT_EQ(Run("\n\n" + c.answer + "\nn\n"), 0) << c.answer;
    EXPECT_EQ(std::string(Config().at("listen").as_string()), c.listen) << c.answer;
    EXPECT_EQ(Has(log_, "Invalid port number. Using default port: 8018"), c.invalid) << c.answer;
  }
}

TEST_F(WizardTest, EndOfInputAtEveryPrompt) {
  // Running out of input is not fatal. The first three questions fall back to their defaults, but
  // the service question then counts as no, although Enter alone would mean yes, so no unit is
  // written and systemctl is not called.
  ASSERT_EQ(Run(""), 0);
  std::string conf = (dir_ / "etc/morvo/morvo.conf").string();
  std::string work = (dir_ / "opt/morvo").string();
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "Warning: Failed to read user input: EOF",
                      "Using default service name: morvo",
                      "Warning: Failed to read user input: EOF",
                      "Using default config path: " + conf,
                      "Warning: Failed to read user input: EOF",
                      "Using default port: 8018",
                      "Checking ffmpeg installation...",
                      "Created config file: " + conf + " with database path: " + work +
                          "/db and working directory: " + work,
                      "Creating systemd service...",
                      "Warning: Failed to read user input: EOF",
                  }));
  EXPECT_EQ(Config().at("listen"), ":8018");
  EXPECT_FALSE(fs::exists(env_.units.unit_dir));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(WizardTest, AnAnswerWithoutItsLineFeedIsNotTaken) {
  // The fifth answer is an n that the input cuts off before its line feed. It must be reported as
  // end of input: a complete n gives the other message, "Service created but not started", so the
  // two outcomes can be told apart.
  ASSERT_EQ(Run("\n\n\n\nn"), 0);
  EXPECT_TRUE(Has(log_, "Warning: Failed to read user input: EOF"));
  EXPECT_TRUE(Has(log_, "To enable and start the service manually:"));
  EXPECT_TRUE(fs::exists(env_.units.unit_dir + "/morvo.service"));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(WizardTest, AnExistingConfigurationIsKept) {
  fs::create_directories(dir_ / "etc/morvo");
  std::string conf = (dir_ / "etc/morvo/morvo.conf").string();
  // Compact, with few keys and none of the wizard's defaults, so any rewrite by the wizard would
  // change the bytes.
  const std::string old = R"({"user":"u","password":"p","process":[{"id":1}]})";
  std::ofstream(conf) << old;
  // The port 9000 is asked for and answered, yet must not reach the kept file.
  ASSERT_EQ(Run("\n\n9000\n\nn\n"), 0);
  EXPECT_EQ(Slurp(conf), old);
  EXPECT_TRUE(Has(log_, "Config file " + conf + " already exists; keeping it unchanged"))
      << log_.size();
  // Nothing is set up at the default database path when the configuration is not the wizard's own.
  EXPECT_FALSE(fs::exists(dir_ / "opt/morvo/db"));
  EXPECT_TRUE(Has(log_, "Service created but not started. To enable and start manually:"));
  // The unit is still written, and it points at the kept configuration.
  EXPECT_EQ(Slurp(env_.units.unit_dir + "/morvo.service"), systemd::ServiceText(Binary(), conf));
}

TEST_F(WizardTest, ARelativeConfigurationPathIsMadeAbsolute) {
  fs::create_directories(dir_ / "cwd");
  fs::path old = fs::current_path();
  // The current folder belongs to the whole process, so it is put back before the first assertion
  // that could leave the test early.
  fs::current_path(dir_ / "cwd");
  int status = Run("\nconf/../my.conf\n\n\nn\n");
  fs::current_path(old);
  ASSERT_EQ(status, 0);
  // The answer conf/../my.conf has to come out as cwd/my.conf, with the detour removed, in the log
  // and in the unit alike.
  std::string conf = (dir_ / "cwd/my.conf").string();
  EXPECT_EQ(Mode(conf), 0600u);
  EXPECT_TRUE(Has(log_, "Created config file: " + conf +
                            " with database path: " + (dir_ / "opt/morvo/db").string() +
                            " and working directory: " + (dir_ / "opt/morvo").string()));
  EXPECT_EQ(Slurp(env_.units.unit_dir + "/morvo.service"), systemd::ServiceText(Binary(), conf));
}

TEST_F(WizardTest, ExistingUnit) {
  std::string unit = env_.units.unit_dir + "/morvo.service";
  std::string admin = env_.units.admin_unit_dir + "/morvo.service";
  // A unit in either folder counts as existing. The question defaults to no, so only an explicit
  // yes, in whatever case, replaces it.
  struct Case {
    std::string name;
    bool packaged;  // the unit is in the unit folder (else only in the administrator's)
    std::string answer;
    bool written;
  } cases[] = {
      {"enter keeps it", true, "\n", false},     {"no keeps it", true, "no\n", false},
      {"yes replaces it", true, "YES\n", true},  {"only in /etc, enter", false, "\n", false},
      {"only in /etc, yes", false, "y\n", true},
  };
  for (const Case& c : cases) {
    // Both trees go, so that the old unit made below is the only one, and the configuration is
    // created anew.
    fs::remove_all(dir_ / "etc");
    fs::remove_all(dir_ / "lib");
    fs::create_directories(fs::path(c.packaged ? unit : admin).parent_path());
    std::ofstream(c.packaged ? unit : admin) << "old unit";
    // Four Enters lead to the overwrite question, c.answer answers it, and the closing n declines
    // the start once a unit has been written.
    ASSERT_EQ(Run("\n\n\n\n" + c.answer + "n\n"), 0) << c.name;
    EXPECT_TRUE(Has(log_, "Systemd service 'morvo' already exists.")) << c.name;
    EXPECT_NE(out_.find("Do you want to overwrite the existing service? [y/N]: "),
              std::string::npos);
    EXPECT_EQ(Has(log_, "Skipping systemd service creation."), !c.written) << c.name;
    // systemd prefers a unit in /etc over one of the same name in the lib folder, so a new unit
    // would have no effect while the administrator's file stands. The warning is due only when a
    // unit was written and such a file exists.
    std::string shadow =
        "Warning: " + admin + " takes precedence over the new unit; remove it to use the new one";
    EXPECT_EQ(Has(log_, shadow), c.written && !c.packaged) << c.name;
    if (c.written) {
      EXPECT_EQ(Slurp(unit),
                systemd::ServiceText(Binary(), (dir_ / "etc/morvo/morvo.conf").string()));
    } else {
      EXPECT_EQ(Slurp(c.packaged ? unit : admin), "old unit") << c.name;
      // After a no, the unit folder holds the unit only if it was there before.
      EXPECT_EQ(fs::exists(unit), c.packaged) << c.name;
    }
    // The administrator's file stays as it was even after a yes; the wizard writes to the unit
    // folder only.
    if (!c.packaged) {
      EXPECT_EQ(Slurp(admin), "old unit") << c.name;
    }
  }
}

TEST_F(WizardTest, SystemctlFailureLeavesTheManualSteps) {
  testutil::WriteSystemctl(dir_ / "bin", dir_ / "systemctl.log", {{"enable", 1}});
  ASSERT_EQ(Run("\n\n\n\n\n"), 0);
  // There is no start call: the sequence stops at the first command that fails. The wizard still
  // returns 0, and lists all three commands, including the reload that succeeded.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable morvo.service"}));
  std::vector<std::string> tail(log_.end() - 6, log_.end());
  EXPECT_EQ(
      tail,
      (std::vector<std::string>{
          "Enabling and starting the systemd service...",
          "Warning: Failed to enable and start service: failed to enable service: exit status 1",
          "To enable and start the service manually:",
          "  sudo systemctl daemon-reload",
          "  sudo systemctl enable morvo.service",
          "  sudo systemctl start morvo.service",
      }));
}

TEST_F(WizardTest, UnitThatCannotBeWritten) {
  // A plain file where the unit folder must go makes the folder's creation fail, even for root.
  fs::create_directories(dir_ / "lib/systemd");
  std::ofstream(dir_ / "lib/systemd/system") << "a file";
  ASSERT_EQ(Run("\n\n\n\n\n"), 0);
  std::vector<std::string> tail(log_.end() - 2, log_.end());
  // Only the start is compared, because the path and the system's error text follow.
  EXPECT_TRUE(
      tail[0].starts_with("Warning: Failed to create systemd service: failed to create systemd "
                          "service directory: mkdir "))
      << tail[0];
  EXPECT_EQ(tail[1], "You can create the systemd service manually later if needed");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(WizardTest, FFmpegFailureIsAWarning) {
  struct Case {
    std::string name;
    std::string version_line;  // of the ffmpeg in the installation folder; none when empty
    std::string want_out;      // what the locator printed after the port prompt
    std::string want_warning;  // the start of the wizard's warning
  } cases[] = {
      // No ffmpeg anywhere, and the offered download (Enter: yes) fails.
      {"download fails", "",
       "FFmpeg not found in system.\nWould you like to download and install ffmpeg? [Y/n]: "
       "Downloading ffmpeg for ",
       "FFmpeg installation failed: failed to download ffmpeg: "},
      // A build without a dotted version: the whole chain, and no download offered.
      {"unreadable version", "ffmpeg version N-113348-g0a5813fc68", "Do you want to create",
       "FFmpeg installation failed: failed to check ffmpeg: failed to get ffmpeg version: could "
       "not parse ffmpeg version from output"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "etc/morvo");
    fs::remove(dir_ / "opt/morvo/bin/ffmpeg");
    if (!c.version_line.empty())
      testutil::WriteFakeFFmpeg(dir_ / "opt/morvo/bin/ffmpeg", c.version_line);
    // The fourth Enter means something different in each case. In the first it accepts the
    // download and n declines the service; in the second no download is offered, so it accepts the
    // service and n declines the start.
    ASSERT_EQ(Run("\n\n\n\nn\n", (dir_ / "bin").string()), 0) << c.name;
    // The text searched for is 17 characters long, so this keeps what follows the port prompt.
    std::string after_port = out_.substr(out_.find("(default: 8018): ") + 17);
    EXPECT_TRUE(after_port.starts_with(c.want_out)) << c.name << ": " << out_;
    ASSERT_GE(log_.size(), 4u) << c.name;
    EXPECT_TRUE(log_[1].starts_with(c.want_warning)) << c.name << ": " << log_[1];
    EXPECT_EQ(log_[2], "You can install ffmpeg manually later if needed") << c.name;
    EXPECT_TRUE(log_[3].starts_with("Created config file: ")) << c.name << ": " << log_[3];
    EXPECT_TRUE(fs::exists(dir_ / "etc/morvo/morvo.conf")) << c.name;
  }
}

TEST_F(WizardTest, FatalFailures) {
  struct Case {
    std::string name;
    std::string blocker;  // a file where a folder must go
    std::string want_prefix;
  } cases[] = {
      {"working directory", "opt",
       "Failed to create working directory " + (dir_ / "opt/morvo").string() + ": mkdir "},
      {"configuration", "etc", "Failed to create startup config: "},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "etc");
    fs::remove_all(dir_ / "opt");
    std::ofstream(dir_ / c.blocker) << "a file";
    // Keeps the ffmpeg lookup away from the opt tree, which the first case blocks with a file.
    env_.ffmpeg.install_dir = (dir_ / "absent").string();
    // Six Enters leave one to spare for the download question, which comes up on a machine without
    // ffmpeg.
    EXPECT_EQ(Run("\n\n\n\n\n\n"), 1) << c.name;
    ASSERT_FALSE(log_.empty());
    // The fatal message has to be the last line: nothing more is attempted after it, and no unit
    // folder appears.
    EXPECT_TRUE(log_.back().starts_with(c.want_prefix)) << c.name << ": " << log_.back();
    EXPECT_FALSE(fs::exists(env_.units.unit_dir)) << c.name;
    fs::remove(dir_ / c.blocker);
  }
}

}  // namespace
}  // namespace cmd::initializer
