// Finding ffmpeg for a new installation, checking its version, and
// downloading and installing the recommended static build into the
// program's own folder. Used by the init wizard only; shares nothing with
// the service. Messages and questions go to the terminal of its Env.
// Not thread-safe (it talks to one terminal and runs one download at a time).
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ffmpeg {

// The program's own ffmpeg folder; an ffmpeg there wins over the search path.
inline constexpr const char* kInstallDir = "/opt/morvo/bin";
// Versions below this one are offered an update.
inline constexpr const char* kRecommendedVersion = "7.0";

// The static build made for the processor this executable was built for:
// "amd64", "i686", "arm64" or "armhf".
const char* BuildFlavour();
// "ffmpeg-release-<flavour>-static.tar.xz".
std::string ArchiveName();
// The archive's HTTPS address on the site of static builds.
std::string DownloadURL();

struct FFmpegInfo {
  std::string Path;     // the executable found
  std::string Version;  // its version number, such as "7.0.2"
  bool Found = false;
};

// What the locator and the installer work with: the installation folder,
// the download's address and the certificates it trusts, and the terminal.
// The program always uses the defaults; only tests point them elsewhere.
struct Env {
  std::string install_dir = kInstallDir;
  std::string url = DownloadURL();
  std::string ca_file;  // a PEM file of trusted authorities; empty: the system's
  std::FILE* in = stdin;
  std::FILE* out = stdout;
};

// The ffmpeg in the installation folder (any entry there), else the first
// executable "ffmpeg" in an absolute folder of PATH, with its version. Not
// found is no error (Found false); a found ffmpeg whose version cannot be
// read gives "failed to get ffmpeg version: ..." (the record still filled).
base::Result<FFmpegInfo> CheckFFmpeg(const Env& env = Env());

// Runs `path -version` and reads the dotted number after "ffmpeg version".
// Errors: the command's own ("exit status 1") or "could not parse ffmpeg
// version from output".
base::Result<std::string> getFFmpegVersion(const std::string& path);

// -1, 0 or 1 as `a` is below, equal to or above `b`, comparing the
// dot-separated parts as integers (missing or non-numeric parts count as
// 0): 7 equals 7.0, 6.1.1 is below 7.0.
int CompareVersions(std::string_view a, std::string_view b);

// Prints `prompt` (no line break) and reads one answer line: "", "y" and
// "yes" in any case are yes; anything else, the end of input and a line
// over 64 KiB are no.
bool PromptUser(const std::string& prompt, const Env& env = Env());

// Downloads the archive over HTTPS (certificates verified, redirects only
// to HTTPS) into a temporary "ffmpeg-*.tar.xz" of the system's temporary
// folder, which never outlives the call, and installs its ffmpeg into the
// installation folder. Errors: "failed to create installation directory:
// ...", "failed to download ffmpeg: ...", "download failed with status:
// 404 Not Found", "failed to create temporary file: ...", "failed to save
// download: ...", "failed to extract ffmpeg: ...".
base::Error DownloadAndInstallFFmpeg(const Env& env = Env());

// Unpacks the one member "*/ffmpeg" of `archive` with tar, without the
// archive's owners and permission bits, into a private folder inside
// `folder`; requires a regular file owned by the installing user, makes it
// 0755, requires it to answer -version, and renames it to "<folder>/ffmpeg".
// The private folder is removed on every way out; an ffmpeg already in
// `folder` stays until the new one replaces it.
base::Error extractFFmpeg(const std::string& archive, const std::string& folder);

// The wizard's entry: reports what was found and offers the download when
// ffmpeg is missing or older than recommended. Errors: "failed to check
// ffmpeg: ..." and those of DownloadAndInstallFFmpeg.
base::Error CheckAndPromptInstall(const Env& env = Env());

}  // namespace ffmpeg
