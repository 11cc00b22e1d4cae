#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/json_record.h"
#include "base/log.h"
#include "morvo_claster/morvo_claster.h"

namespace config {

namespace fs = std::filesystem;
namespace ffprofile = ffrule::ffprofile;
namespace ffaplications = ffrule::ffprofile::ffaplications;

namespace {

base::Error SysError(std::string_view what, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(err));
}

// filepath.Join-like: "./" and "." name the current folder.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == "." || dir == "./") return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

base::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", SysError("open", path, errno)};
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return {"", SysError("read", path, err)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(data), {}};
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes `dir` and its missing parents with mode 0755. A folder that exists
// keeps its mode: a private folder stays private.
base::Error MakeDirs(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return SysError("mkdir", prefix.string(), err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

// Flushes the entries of `dir` to the disk, so that a rename into it
// survives a crash of the machine.
base::Error SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir.string(), errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return SysError("sync", dir.string(), err);
  return {};
}

// The temporary copies are named ".config-XXXXXX.tmp" (mkstemps).
constexpr std::string_view kTmpPrefix = ".config-";
constexpr std::string_view kTmpSuffix = ".tmp";

// Writes `data` to a new temporary file in `dir` (mode 0600) and flushes it
// to the disk; its path. On failure nothing is left behind.
base::Result<std::string> WriteTemporary(const fs::path& dir, std::string_view data) {
  std::string tmpl =
      (dir / (std::string(kTmpPrefix) + "XXXXXX" + std::string(kTmpSuffix))).string();
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(kTmpSuffix.size()));
  if (fd < 0) return {"", SysError("create temporary file in", dir.string(), errno)};
  auto fail = [&](std::string_view what, int err) -> base::Result<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return {"", SysError(what, tmpl, err)};
  };
  if (!WriteAll(fd, data)) return fail("write", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close", errno);
  return {std::move(tmpl), {}};
}

// Removes the temporary copies a save cut short left in `dir` (they hold
// the configuration's secrets). Only regular files of the temporaries' form
// are touched.
void RemoveStaleTemporaries(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() != kTmpPrefix.size() + 6 + kTmpSuffix.size() || !name.starts_with(kTmpPrefix) ||
        !name.ends_with(kTmpSuffix)) {
      continue;
    }
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    base::log::Info("Removing stale temporary config file", {{"file", it->path().string()}});
    fs::remove(it->path(), sec);
  }
}

fs::path FolderOf(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Writes encoded configuration whole: a crash leaves the old file or the new.
base::Error writeEncoded(const std::string& path, const std::string& data) {
  base::log::Debug("Saving config to file", {{"file", path}});
  fs::path dir = FolderOf(path);
  if (auto err = MakeDirs(dir)) return err;
  auto [tmp, err] = WriteTemporary(dir, data);
  if (err) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int rerr = errno;
    ::unlink(tmp.c_str());
    return SysError("rename", tmp, rerr);
  }
  return SyncDir(dir);
}

}  // namespace

// A stored backup record decodes from zero values: a key left out of the
// file reads as false, "" or 0, not as the default.
FFV_JSON_RECORD(ConfigBackup, ("config_backup", "ConfigBackup", base::json::kFromZero),
                (is_enable, "is_enable"), (backup_suffix, "backup_suffix"),
                (backup_path, "backup_path"), (num_of_backups, "num_of_backups"))
FFV_JSON_CODEC(ConfigBackup)

// The stream list, the child servers and the custom triggers are kept as
// stored (their owners read them at load); the stream list is written from
// its owner's encoding (process_json) once it has made one.
FFV_JSON_RECORD(Config, ("config", "Config"), (user, "user"), (db_path, "db_path"),
                (password, "password"), (listen, "listen"), (application, "application"),
                (alternative_applications, "alternative_applications"),
                (log_clear_time, "log_clear_time"), (api_key, "api_key"),
                (token_signing_key, "token_signing_key"), (interfaces, "interfaces"),
                (process, "process"), (profiles, "profiles"), (servers, "servers"),
                (auto_input, "auto_input"), (config_backup, "config_backup"),
                (triggers, "triggers"), (directory, "directory"),
                (directory_show, "directory_show"), (working_directory, "working_directory"),
                (start_delay, "start_delay"), (restart_limit, "restart_limit"))

void Config::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  base::json::WriteMembers<Config, &Config::process>(
      w, *this, [&] { process_json.empty() ? w.Value(process) : w.Raw(process_json); });
  w.EndObject();
}

base::Error Config::FromJson(const boost::json::value& v, Config& out) {
  if (auto e = base::json::ReadRecord(v, out)) return e;
  const auto& obj = v.get_object();
  if (const auto* p = base::FindKey(obj, "process")) {
    if (!p->is_null() && !p->is_array()) return base::JsonTypeError(*p, "process", "[]ProcDesc");
    out.process = *p;
  }
  if (const auto* s = base::FindKey(obj, "servers")) {
    // Kept as stored until the registry owns them, but read whole now, so
    // that a list the registry cannot take ends the load.
    morvo_claster::MorvoCluster cluster;
    if (auto e = morvo_claster::MorvoCluster::FromJson(*s, cluster)) return e;
  }
  return {};
}

base::Error ConfigStore::LoadConfig(const std::string& path, ffprofile::ProfileStore& profiles) {
  Locked cfg = Lock();
  mu_.AssertHeld();  // through `cfg`
  path_ = path;
  // Copies of an earlier run's saves cut short by a crash.
  RemoveStaleTemporaries(FolderOf(path));
  auto [data, err] = ReadWhole(path);
  if (err) return err;
  // A second value after the first (a hand edit merged by halves) fails
  // the load rather than being cut off at the next save.
  auto [value, perr] = base::ParseWholeJson(data);
  if (perr) return perr;
  Config decoded;
  if (auto e = Config::FromJson(value, decoded)) return e;
  record_ = std::move(decoded);
  if (!record_.interfaces) record_.interfaces = client_interfaces::ClientInterfaces::Defaults();
  if (!record_.config_backup) record_.config_backup = ConfigBackup{};
  if (record_.config_backup->is_enable) {
    RemoveStaleTemporaries(record_.config_backup->backup_path.empty()
                               ? fs::path(".")
                               : fs::path(record_.config_backup->backup_path));
  }
  profiles.LoadProfile(record_.profiles);
  profiles.Applications().LoadApplications(record_.alternative_applications);
  // The saves below write the lists as their owners now hold them; child
  // servers and custom triggers go back as they were read, since no
  // registry owns them yet.
  auto refresh = [&] {
    mu_.AssertHeld();  // through `cfg`
    record_.profiles = profiles.GetProfileList();
    record_.alternative_applications = profiles.Applications().GetAplications();
  };
  // Keys made here that could not be saved would change at the next start
  // (a new signing key ends every login): a failed save fails the load.
  bool need_signing_key = record_.token_signing_key.empty();
  if (need_signing_key) record_.token_signing_key = generateRandomAPIKey();
  if (profiles.MakeStartupList()) {
    base::log::Info("Make startup profiles");
    refresh();
    if (auto serr = cfg.SaveConfig()) return base::Wrap("failed to save config", serr);
  }
  if (record_.api_key.empty()) {
    refresh();
    if (auto serr = cfg.RegenerateAPIKey().err) return base::Wrap("failed to save config", serr);
  } else if (need_signing_key) {
    refresh();
    if (auto serr = cfg.SaveConfig()) return base::Wrap("failed to save config", serr);
  }
  if (record_.working_directory.empty()) record_.working_directory = "/";
  return {};
}

base::Error ConfigStore::Locked::SaveConfig() {
  store_->mu_.AssertHeld();
  Config& record = store_->record_;
  const std::string path = store_->path_;
  // Pages post their stored preferences back on every visit: a save that
  // would write the bytes already on disk must not rotate a real backup
  // away, so it writes nothing at all.
  std::string data = base::ToJson(record, 2);
  if (!path.empty()) {
    auto [disk, err] = ReadWhole(path);
    if (!err && disk == data) return {};
  }
  // A backup that fails (the first save has no file to copy yet) never holds
  // up the save, and it is not logged.
  if (record.config_backup) (void)record.config_backup->BackupConfig(path);
  if (path.empty()) return base::Error::New("empty file path");
  return writeEncoded(path, data);
}

base::Result<std::string> ConfigStore::Locked::RegenerateAPIKey() {
  std::string key = generateRandomAPIKey();
  store_->mu_.AssertHeld();
  store_->record_.api_key = key;
  base::Error err = SaveConfig();
  base::log::Info("API key regenerated");
  return {std::move(key), std::move(err)};
}

base::Error marshalAndSave(const std::string& path, const Config& cfg) {
  return writeEncoded(path, base::ToJson(cfg, 2));
}

std::string generateBackupName(const base::Clock& clock) {
  time_t now = std::chrono::floor<std::chrono::seconds>(clock.Wall()).time_since_epoch().count();
  struct tm tm {};
  localtime_r(&now, &tm);
  return fmt::format("{:02d}{:02d}{:02d}-{:02d}{:02d}{:02d}", tm.tm_mday, tm.tm_mon + 1,
                     tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

base::Error ConfigBackup::BackupConfig(const std::string& config_path) const {
  if (!is_enable) return {};
  auto [data, err] = ReadWhole(config_path);
  if (err) return base::Errorf("error reading file: {}", err);
  if (data.empty()) return base::Error::New("empty file");
  // Written whole to a temporary file first and then given its name, so a
  // crash never leaves a cut backup. Names never collide: a save within the
  // same second as the last one gets "-2", "-3"... after the time, and no
  // backup is ever replaced.
  fs::path dir = backup_path.empty() ? fs::path(".") : fs::path(backup_path);
  auto [tmp, terr] = WriteTemporary(dir, data);  // mode 0600, like the configuration
  if (terr) return base::Errorf("error writing file: {}", terr);
  const std::string stamp = generateBackupName();
  for (int n = 1;; n++) {
    std::string name = n == 1 ? stamp : fmt::format("{}-{}", stamp, n);
    std::string target = JoinPath(backup_path, name + backup_suffix);
    base::log::Debug("Backup config", {{"backupFilePath", target}});
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
    int rerr = errno;
    if (rerr == EEXIST) continue;
    ::unlink(tmp.c_str());
    return base::Errorf("error writing file: {}", SysError("rename", target, rerr));
  }
  if (auto serr = SyncDir(dir)) return base::Errorf("error writing file: {}", serr);
  if (auto e = cleanupOldBackups(config_path))
    return base::Errorf("error cleaning up old backups: {}", e);
  return {};
}

base::Error ConfigBackup::cleanupOldBackups(const std::string& config_path) const {
  std::string pattern = JoinPath(backup_path, "*" + backup_suffix);
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> files;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) files.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) return base::Errorf("error finding backup files: glob {}", rc);
  // Whatever the pattern matches, the configuration itself is never pruned.
  std::error_code ec;
  std::erase_if(files, [&](const std::string& f) {
    return !config_path.empty() && fs::equivalent(f, config_path, ec);
  });
  if (static_cast<int64_t>(files.size()) <= num_of_backups) return {};
  std::vector<std::pair<struct timespec, std::string>> dated;
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) {
      return base::Errorf("error getting file info for {}: {}", f, std::strerror(errno));
    }
    dated.push_back({st.st_mtim, f});
  }
  std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
    return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec < b.first.tv_sec
                                            : a.first.tv_nsec < b.first.tv_nsec;
  });
  size_t i = 0;
  while (static_cast<int64_t>(dated.size() - i) > num_of_backups && i < dated.size()) {
    std::string oldest = JoinPath(backup_path, fs::path(dated[i].second).filename().string());
    base::log::Debug("Removing oldest backup", {{"oldestPath", oldest}});
    if (::unlink(dated[i].second.c_str()) != 0) {
      return base::Errorf("error removing file {}: {}", oldest, std::strerror(errno));
    }
    i++;
  }
  return {};
}

std::string generateRandomAPIKey() {
  base::log::Debug("Generate random API key");
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source no key can be made safely.
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

base::Error MakeStrartupConfig(const std::string& path, const std::string& db_path, int port,
                               const std::string& working_directory) {
  Config c;
  c.user = generateRandomAPIKey();
  c.password = generateRandomAPIKey();
  c.db_path = db_path.empty() ? "/var/lib/morvo/base.db" : db_path;
  c.listen = fmt::format(":{}", port);
  c.application = "ffmpeg";
  c.log_clear_time = 7;
  c.api_key = generateRandomAPIKey();
  c.process = boost::json::array();
  c.auto_input = std::make_shared<ffrule::autoinput::AutoInput>(
      ffrule::autoinput::AutoInput{9000, 9999, {}, ""});
  c.config_backup = ConfigBackup{};
  c.working_directory = working_directory.empty() ? "/" : working_directory;
  return marshalAndSave(path, c);
}

}  // namespace config
