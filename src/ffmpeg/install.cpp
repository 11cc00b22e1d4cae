// The download over HTTPS and the installation of the downloaded ffmpeg.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/command.h"
#include "base/fsutil.h"
#include "base/strings.h"
#include "ffmpeg/ffmpeg.h"

namespace ffmpeg {

namespace {

namespace fs = std::filesystem;

// A connection that cannot be made in this time fails; so does one that
// delivers less than a byte a second for a minute. A slow but moving
// download may take as long as it needs.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallSeconds = 60;

// The downloaded archive: a file made with mkstemps in the system's
// temporary folder, closed and removed when this goes, on every way out.
class TempArchive {
 public:
  TempArchive() = default;
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;
  ~TempArchive() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  base::Error Create() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return base::Error::New(ec.message());
    std::string tmpl = (dir / "ffmpeg-XXXXXX.tar.xz").string();
    int fd = ::mkstemps(tmpl.data(), 7);
    if (fd < 0) return base::Errorf("open {}: {}", tmpl, base::ErrnoText(errno));
    fd_ = fd;
    path_ = tmpl;
    return {};
  }
  bool Created() const { return fd_ >= 0 || !path_.empty(); }

  base::Error Write(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("write {}: {}", path_, base::ErrnoText(errno));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }

  base::Error Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::Errorf("close {}: {}", path_, base::ErrnoText(errno));
    return {};
  }

  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// One GET: the status line of the last response, and the body written to
// the archive once the final response turns out to be 200.
struct Transfer {
  CURL* curl = nullptr;
  TempArchive* file = nullptr;
  std::string status;    // "404 Not Found"
  std::string location;  // where the last response redirected to, if it did
  base::Error err;       // a failure to create or fill the file
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    size_t blank = line.find(' ');
    t->status =
        blank == std::string_view::npos ? "" : std::string(base::TrimSpace(line.substr(blank)));
    t->location.clear();
  } else if (line.size() > 9 && base::EqualFold(line.substr(0, 9), "location:")) {
    t->location = std::string(base::TrimSpace(line.substr(9)));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // Nothing but a 200's body is kept; anything else ends the transfer here
  // and is reported by its status.
  if (code != 200) return 0;
  if (!t->file->Created()) {
    if (base::Error e = t->file->Create()) {
      t->err = base::Wrap("failed to create temporary file", e);
      return 0;
    }
  }
  if (base::Error e = t->file->Write(data, size * count)) {
    t->err = base::Wrap("failed to save download", e);
    return 0;
  }
  return size * count;
}

// Downloads `url` into `file`, trusting `ca_file` when given and the
// system's authorities otherwise.
base::Error Download(const std::string& url, const std::string& ca_file, TempArchive& file) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Error::New("failed to download ffmpeg: cannot make an HTTP client");
  Transfer t{curl.get(), &file, {}, {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // HTTPS only, for the address and for every redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  // HTTP/1.1 keeps the reason phrase of the status line for the error text.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (t.err) return t.err;
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && code != 200)) {
    std::string text = errbuf[0] ? std::string(base::TrimSpace(errbuf)) : curl_easy_strerror(rc);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && !t.location.empty()) {
      text = fmt::format("refused redirect to {} (only HTTPS is followed)", t.location);
    }
    return base::Errorf("failed to download ffmpeg: {}", text);
  }
  if (code != 200) {
    std::string status = t.status.empty() ? std::to_string(code) : t.status;
    return base::Errorf("download failed with status: {}", status);
  }
  // A 200 without a body still leaves a file, which tar then refuses.
  if (!file.Created()) {
    if (base::Error e = file.Create()) return base::Wrap("failed to create temporary file", e);
  }
  if (base::Error e = file.Close()) return base::Wrap("failed to save download", e);
  return {};
}

// A folder made with mkdtemp (mode 0700) and removed with all it holds when
// this goes.
class StagingDir {
 public:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

base::Error extractFFmpeg(const std::string& archive, const std::string& folder) {
  // Unpacked where nobody else can reach it, then moved into place whole.
  std::string tmpl = folder + "/.ffmpeg-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Errorf("failed to extract with tar: mkdir {}: {}", tmpl, base::ErrnoText(errno));
  }
  StagingDir staging(tmpl);

  // As root tar would keep the archive's owners and set-id bits; neither is
  // wanted for a program that root runs.
  auto [out, err] =
      base::RunCommand({"tar", "-xf", archive, "-C", staging.Path(), "--strip-components=1",
                        "--no-same-owner", "--no-same-permissions", "--wildcards", "*/ffmpeg"},
                       false);
  if (err) return base::Wrap("failed to extract with tar", err);

  std::string unpacked = staging.Path() + "/ffmpeg";
  // O_NOFOLLOW: a link in the archive is refused, never followed.
  int fd = ::open(unpacked.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP)
      return base::Error::New("failed to extract with tar: ffmpeg in the archive is a link");
    return base::Errorf("failed to extract with tar: open {}: {}", unpacked, base::ErrnoText(e));
  }
  struct stat st {};
  base::Error bad;
  if (::fstat(fd, &st) != 0) {
    bad = base::Errorf("failed to make ffmpeg executable: stat {}: {}", unpacked,
                       base::ErrnoText(errno));
  } else if (!S_ISREG(st.st_mode)) {
    bad =
        base::Error::New("failed to extract with tar: ffmpeg in the archive is not a regular file");
  } else if (st.st_uid != ::geteuid()) {
    bad = base::Errorf("failed to extract with tar: unpacked ffmpeg is owned by user {}, not {}",
                       st.st_uid, ::geteuid());
  } else if (::fchmod(fd, 0755) != 0) {
    bad = base::Errorf("failed to make ffmpeg executable: chmod {}: {}", unpacked,
                       base::ErrnoText(errno));
  }
  ::close(fd);
  if (bad) return bad;

  // Only a program that runs replaces the one in place.
  if (auto [version, verr] = getFFmpegVersion(unpacked); verr) {
    return base::Wrap("unpacked ffmpeg does not answer -version", verr);
  }
  std::string target = folder + "/ffmpeg";
  if (::rename(unpacked.c_str(), target.c_str()) != 0) {
    return base::Errorf("failed to install {}: {}", target, base::ErrnoText(errno));
  }
  return {};
}

base::Error DownloadAndInstallFFmpeg(const Env& env) {
  std::fputs(fmt::format("Downloading ffmpeg for {}...\n", BuildFlavour()).c_str(), env.out);
  std::fflush(env.out);
  if (base::Error e = base::MakeDirs(env.install_dir, 0755)) {
    return base::Wrap("failed to create installation directory", e);
  }
  TempArchive archive;
  if (base::Error e = Download(env.url, env.ca_file, archive)) return e;
  if (base::Error e = extractFFmpeg(archive.Path(), env.install_dir)) {
    return base::Wrap("failed to extract ffmpeg", e);
  }
  std::fputs(fmt::format("FFmpeg successfully installed to {}\n", env.install_dir).c_str(),
             env.out);
  std::fflush(env.out);
  return {};
}

}  // namespace ffmpeg
