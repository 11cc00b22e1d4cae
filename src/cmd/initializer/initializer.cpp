/*
 * Leads the operator through a first installation, one question at a time. The order matters
 * because answers feed later steps: the name shapes the default configuration path, the working
 * directory and the unit, and the path and port go into the configuration. Input that cannot be
 * read falls back to a default in the early questions and ends the unit step in the later ones.
 * Only a failure in WriteConfig makes the exit status non-zero.
 */
#include "cmd/initializer/initializer.h"

#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/fsutil.h"
#include "base/strings.h"
#include "config/config.h"
#include "models/files/files.h"

namespace cmd::initializer {

namespace {

constexpr const char* kDefaultName = "morvo";
constexpr int kDefaultPort = 8018;

// The plain line logger: "2026/08/19 18:36:11 message" in local time.
void Logf(const base::Clock& clock, std::FILE* err, const std::string& line) {
  std::time_t now =
      std::chrono::floor<std::chrono::seconds>(clock.Wall()).time_since_epoch().count();
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The stamp takes 20 characters and a terminator, so 32 bytes hold it.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::fputs((stamp + line + "\n").c_str(), err);
  std::fflush(err);
}

// Used for the [Y/n] questions: an empty answer or any other text counts as consent.
bool IsNo(const std::string& answer) {
  return base::EqualFold(answer, "n") || base::EqualFold(answer, "no");
}

// Used for the [y/N] question: anything but a clear yes, an empty answer included, counts as
// refusal.
bool IsYes(const std::string& answer) {
  return base::EqualFold(answer, "y") || base::EqualFold(answer, "yes");
}

// The leading decimal integer of `text` (an optional sign, then digits;
// anything after them is ignored), when it is a port from 1 to 65535.
bool ParsePort(std::string_view text, int& port) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars takes a minus sign but no plus, so a plus is stepped over here.
  if (begin != end && *begin == '+') begin++;
  int64_t v = 0;
  auto [stop, ec] = std::from_chars(begin, end, v);
  // "8080abc" gives 8080, while "abc", "0", "-5" and "70000" are refused; port is left untouched
  // on refusal.
  if (ec != std::errc() || v < 1 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

// Holds the answers between the steps of one run; each step reads what earlier ones stored in
// name_, config_path_ and port_.
class Wizard {
 public:
  explicit Wizard(const Env& env) : env_(env) {
    // A copy, because env is const and the ffmpeg prompts must use the wizard's own terminal.
    ffmpeg_ = env.ffmpeg;
    ffmpeg_.in = env.in;
    ffmpeg_.out = env.out;
  }

  int Run() {
    Print("🚀 Starting morvo-streamer initialization...\n");
    Print("⚙️  Setup configuration\n");
    AskName();
    AskConfigPath();
    AskPort();

    Log("Checking ffmpeg installation...");
    // A missing ffmpeg does not stop the setup, since it can be installed afterwards.
    if (base::Error e = ffmpeg::CheckAndPromptInstall(ffmpeg_)) {
      Log("FFmpeg installation failed: " + e.Text());
      Log("You can install ffmpeg manually later if needed");
    }

    // A configuration already in place belongs to a running installation
    // (its streams, profiles and secrets): it is never replaced.
    if (base::EntryExists(config_path_)) {
      // On this branch WriteConfig is skipped, so the port just entered goes unused and no working
      // directory is made.
      Log("Config file " + config_path_ + " already exists; keeping it unchanged");
    } else if (int status = WriteConfig(); status != 0) {
      return status;
    }

    // Also reached when an existing configuration was kept, so a unit can still be created for it.
    SetUpUnit();
    return 0;
  }

 private:
  void Print(const std::string& text) {
    std::fputs(text.c_str(), env_.out);
    // Flushed at once so that this text is not held in the buffer while log lines appear on the
    // other stream.
    std::fflush(env_.out);
  }
  void Log(const std::string& line) { Logf(*env_.clock, env_.err, line); }

  base::Result<std::string> Ask(const std::string& prompt) {
    return systemd::PromptUser(prompt, env_.in, env_.out);
  }

  void AskName() {
    // The name becomes part of file paths and of the unit name, so slashes, dots and blanks are
    // refused. Compiled once, as a static.
    static const RE2 kName("^[a-z0-9-]+$");
    for (;;) {
      auto [answer, err] = Ask(fmt::format("Enter service name (default: {}): ", kDefaultName));
      // A read error takes the default instead of asking again, so failing input cannot keep the
      // loop running.
      if (err) {
        Log("Warning: Failed to read user input: " + err.Text());
        Log(fmt::format("Using default service name: {}", kDefaultName));
        name_ = kDefaultName;
        return;
      }
      if (answer.empty()) {
        name_ = kDefaultName;
        return;
      }
      if (RE2::FullMatch(answer, kName)) {
        name_ = answer;
        return;
      }
      Log("Invalid service name. Use only lowercase letters, numbers, and '-'.");
    }
  }

  void AskConfigPath() {
    // Needs name_, so AskName must have run: "cam" under /etc/morvo gives /etc/morvo/cam.conf.
    std::string def = fmt::format("{}/{}.conf", env_.config_dir, name_);
    auto [answer, err] = Ask("Enter config file path (default: " + def + "): ");
    if (err) {
      Log("Warning: Failed to read user input: " + err.Text());
      Log("Using default config path: " + def);
      answer = def;
    } else if (answer.empty()) {
      answer = def;
    }
    // The unit runs from /root, so the path it is given must not depend on
    // where the wizard ran.
    std::error_code ec;
    // Answering "../cam.conf" in /srv/a gives /srv/cam.conf. The dots are resolved on the text
    // alone, without following links; if the current folder cannot be found, the answer stays as
    // typed.
    std::filesystem::path abs = std::filesystem::absolute(answer, ec);
    config_path_ = ec ? answer : abs.lexically_normal().string();
  }

  void AskPort() {
    auto [answer, err] = Ask(fmt::format("Enter server listen port (default: {}): ", kDefaultPort));
    // Set before the checks, so a read error or an empty answer leaves the default in place.
    port_ = kDefaultPort;
    if (err) {
      Log("Warning: Failed to read user input: " + err.Text());
      Log(fmt::format("Using default port: {}", kDefaultPort));
      return;
    }
    if (answer.empty()) return;
    // Unlike the name, a bad port is not asked for again: 70000 simply becomes 8018.
    if (!ParsePort(answer, port_)) {
      port_ = kDefaultPort;
      Log(fmt::format("Invalid port number. Using default port: {}", kDefaultPort));
    }
  }

  // Steps that end the wizard on failure: the working directory and the
  // configuration file. Returns the exit status (0 when both stand).
  int WriteConfig() {
    std::string workdir = fmt::format("{}/{}", env_.opt_dir, name_);
    if (base::Error e = base::MakeDirs(workdir, 0755)) {
      Log(fmt::format("Failed to create working directory {}: {}", workdir, e));
      return 1;
    }
    // Checked after the folder has been made and before the configuration is written, so a refused
    // folder leaves no configuration behind.
    if (base::Error e = models::files::ValidateWorkingDirectory(workdir)) {
      Log(fmt::format("Invalid working directory {}: {}", workdir, e));
      return 1;
    }
    // Only the path is put together here; nothing is created at it.
    std::string db_path = workdir + "/db";
    // This call also makes the missing parent folders of config_path_, and stores the port as
    // listen text, such as ":8018".
    if (base::Error e = config::MakeStrartupConfig(config_path_, db_path, port_, workdir)) {
      Log("Failed to create startup config: " + e.Text());
      return 1;
    }
    Log(fmt::format("Created config file: {} with database path: {} and working directory: {}",
                    config_path_, db_path, workdir));
    return 0;
  }

  // Each failure in here logs a warning and returns, leaving the exit status at 0, because the
  // configuration is usable without a unit.
  void SetUpUnit() {
    Log("Creating systemd service...");
    // Looked up before the first question, so the operator is not asked about a unit that could
    // not name its program.
    auto [binary, perr] = systemd::GetBinaryPath();
    if (perr) {
      Log("Warning: Failed to get binary path for systemd service: " + perr.Text());
      return;
    }
    auto [create, cerr] =
        Ask("Do you want to create a systemd service for automatic startup? [Y/n]: ");
    // A read error is not taken as the default yes: without an answer, no unit is written.
    if (cerr) {
      Log("Warning: Failed to read user input: " + cerr.Text());
      return;
    }
    if (IsNo(create)) {
      Log("Skipping systemd service creation.");
      return;
    }
    if (systemd::ServiceExists(name_, env_.units)) {
      Log(fmt::format("Systemd service '{}' already exists.", name_));
      auto [overwrite, oerr] = Ask("Do you want to overwrite the existing service? [y/N]: ");
      if (oerr) {
        Log("Warning: Failed to read user input: " + oerr.Text());
        return;
      }
      // Replacing a unit needs a clear yes; pressing Enter keeps the old one.
      if (!IsYes(overwrite)) {
        Log("Skipping systemd service creation.");
        return;
      }
    }
    if (base::Error e = systemd::CreateService(binary, config_path_, name_, env_.units)) {
      Log("Warning: Failed to create systemd service: " + e.Text());
      Log("You can create the systemd service manually later if needed");
      return;
    }
    Log(fmt::format("Systemd service created successfully at {}/{}.service", env_.units.unit_dir,
                    name_));
    // A warning only: the new unit stays in place and the start question still follows.
    if (auto shadow = systemd::OverridingUnit(name_, env_.units)) {
      Log(fmt::format(
          "Warning: {} takes precedence over the new unit; remove it to use the new one", *shadow));
    }

    auto [start, serr] = Ask("Do you want to enable and start the service now? [Y/n]: ");
    if (serr) {
      Log("Warning: Failed to read user input: " + serr.Text());
      Log("To enable and start the service manually:");
      // From here on the unit exists, so each way out without a start prints the manual commands.
      logManualServiceInstructions(env_.err, name_, *env_.clock);
      return;
    }
    if (IsNo(start)) {
      Log("Service created but not started. To enable and start manually:");
      logManualServiceInstructions(env_.err, name_, *env_.clock);
      return;
    }
    Log("Enabling and starting the systemd service...");
    if (base::Error e = systemd::EnableAndStartService(name_)) {
      Log("Warning: Failed to enable and start service: " + e.Text());
      Log("To enable and start the service manually:");
      logManualServiceInstructions(env_.err, name_, *env_.clock);
      return;
    }
    Log("Systemd service enabled and started successfully!");
    Log(fmt::format("You can check the service status with: sudo systemctl status {}.service",
                    name_));
  }

  // A reference, so the caller's Env must outlive the wizard.
  const Env& env_;
  ffmpeg::Env ffmpeg_;
  std::string name_;
  std::string config_path_;
  int port_ = kDefaultPort;
};

}  // namespace

void logManualServiceInstructions(std::FILE* err, const std::string& name,
                                  const base::Clock& clock) {
  // daemon-reload comes first so that systemd reads the new unit file before it is enabled and
  // started.
  Logf(clock, err, "  sudo systemctl daemon-reload");
  Logf(clock, err, fmt::format("  sudo systemctl enable {}.service", name));
  Logf(clock, err, fmt::format("  sudo systemctl start {}.service", name));
}

int Run(const Env& env) { return Wizard(env).Run(); }

void Start() {
  // Exits only on failure; after success control returns to the caller.
  if (Run(Env{}) != 0) std::exit(1);
}

}  // namespace cmd::initializer
