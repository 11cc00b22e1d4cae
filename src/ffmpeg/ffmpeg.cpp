/*
 * Finds an ffmpeg program, learns its version by running it, and asks on the terminal whether to
 * install a build when none is found or the one found is too old. CheckAndPromptInstall drives the
 * rest: CheckFFmpeg picks the path and reads the version, CompareVersions weighs it against the
 * recommended one, and a yes from PromptUser leads to DownloadAndInstallFFmpeg. Folder and
 * terminal streams come in through Env.
 */
#include "ffmpeg/ffmpeg.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/command.h"
#include "base/fsutil.h"
#include "base/strings.h"

namespace ffmpeg {

namespace {

// Lines longer than this are not an answer.
constexpr size_t kMaxAnswer = 64 * 1024;

// The flush matters for prompts: they have no line break and could otherwise sit in the buffer
// while the program waits for an answer.
void Print(const Env& env, const std::string& text) {
  std::fputs(text.c_str(), env.out);
  std::fflush(env.out);
}

// The first executable regular file `name` in an absolute folder of PATH.
// Relative entries are skipped: the wizard runs as root, and a program found
// through the current folder is not one the operator chose.
std::string LookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Without another colon the entry is the whole remainder and the loop ends after it. For
    // "/usr/bin::bin" only "/usr/bin" is searched.
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts. The file type is tested
    // because folders can carry the execute bit too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// The number must fill the whole part: "1-rc" gives 0, as do an empty part and one too large for
// 64 bits.
int64_t VersionPart(std::string_view part) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return v;
}

// Gives at least one part: "7.0.2" makes three, "" makes one empty part. The parts point into the
// caller's text, which must outlive them.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

// Settled at compile time, so a 32-bit x86 build answers "i686" even on a 64-bit system.
const char* BuildFlavour() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "i686";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "armhf";
#endif
}

std::string ArchiveName() { return fmt::format("ffmpeg-release-{}-static.tar.xz", BuildFlavour()); }

std::string DownloadURL() { return "https://johnvansickle.com/ffmpeg/releases/" + ArchiveName(); }

base::Result<std::string> getFFmpegVersion(const std::string& path) {
  auto [out, err] = base::RunCommand({path, "-version"}, true);
  if (err) return {{}, err};
  // Compiled once, on the first call. A digit must directly follow "version ": "7.0.2-static"
  // yields "7.0.2", while "n7.0" does not match and ends in the parse error.
  static const RE2 kVersion(R"(ffmpeg version ([0-9]+\.[0-9]+(?:\.[0-9]+)?))");
  std::string version;
  if (!RE2::PartialMatch(out, kVersion, &version)) {
    return {{}, base::Error::New("could not parse ffmpeg version from output")};
  }
  return {version, {}};
}

base::Result<FFmpegInfo> CheckFFmpeg(const Env& env) {
  FFmpegInfo info;
  std::string own = env.install_dir + "/ffmpeg";
  // An entry in the installation folder is taken even if it cannot run; the version check then
  // fails without falling back to PATH.
  info.Path = base::EntryExists(own) ? own : LookPath("ffmpeg");
  if (info.Path.empty()) return {info, {}};
  info.Found = true;
  auto [version, err] = getFFmpegVersion(info.Path);
  if (err) return {info, base::Wrap("failed to get ffmpeg version", err)};
  info.Version = version;
  return {info, {}};
}

// The first differing part decides, as a number: "7.10" is above "7.9" because 10 > 9, though as
// text it would sort below.
int CompareVersions(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa = SplitDots(a), pb = SplitDots(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    int64_t x = i < pa.size() ? VersionPart(pa[i]) : 0;
    int64_t y = i < pb.size() ? VersionPart(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool PromptUser(const std::string& prompt, const Env& env) {
  Print(env, prompt);
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n = ::getline(&line, &cap, env.in);
  std::string text = n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
  // getline may allocate the buffer even when it fails, so it is freed before any return.
  std::free(line);
  if (n < 0) {
    // Clears the end-of-input mark so that a later prompt can try reading again.
    std::clearerr(env.in);
    return false;
  }
  if (text.size() > kMaxAnswer) return false;
  std::string answer(base::TrimSpace(text));
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer.empty() || answer == "y" || answer == "yes";
}

base::Error CheckAndPromptInstall(const Env& env) {
  auto [info, err] = CheckFFmpeg(env);
  // An ffmpeg that is found but gives no readable version stops here with an error; no download is
  // offered.
  if (err) return base::Wrap("failed to check ffmpeg", err);
  if (info.Found) {
    Print(env, fmt::format("FFmpeg found at: {} (version {})\n", info.Path, info.Version));
    if (CompareVersions(info.Version, kRecommendedVersion) < 0) {
      Print(env, fmt::format("Warning: Your ffmpeg version ({}) is older than recommended ({})\n",
                             info.Version, kRecommendedVersion));
      if (PromptUser("Would you like to download and install the recommended version? [Y/n]: ",
                     env)) {
        return DownloadAndInstallFFmpeg(env);
      }
      // Declining the update is a success: the older ffmpeg stays in use.
      return {};
    }
    Print(env, fmt::format("FFmpeg version {} is up to date.\n", info.Version));
    return {};
  }
  Print(env, "FFmpeg not found in system.\n");
  if (PromptUser("Would you like to download and install ffmpeg? [Y/n]: ", env)) {
    return DownloadAndInstallFFmpeg(env);
  }
  Print(env, "Skipping ffmpeg installation.\n");
  return {};
}

}  // namespace ffmpeg
