// The download and installation against a local HTTPS server whose
// certificate is made for the test, with archives built by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "base/command.h"
#include "ffmpeg/ffmpeg.h"
#include "testutil/host_standins.h"

namespace ffmpeg {
namespace {

namespace fs = std::filesystem;
using testutil::Mode;
using testutil::ScratchDir;
using testutil::Slurp;

// One member of a ustar archive.
struct Member {
  // Tar writes it into a 100-byte header field with snprintf, so a name longer than 99 bytes would
  // be cut.
  std::string name;
  char type = '0';  // '0' file, '2' symbolic link, '5' folder
  std::string body;
  unsigned mode = 0755;
  unsigned uid = 0;
  std::string link;
};

// Builds the archive in memory, so a test can set owners, modes and member names freely without
// touching the disk. Each member is a 512-byte header followed by its body, padded with zeros to a
// full block.
std::string Tar(const std::vector<Member>& members) {
  std::string out;
  for (const Member& m : members) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", m.name.c_str());
    // Numbers go in as octal text of fixed width with a closing NUL: mode 0755 becomes "0000755".
    std::snprintf(h + 100, 8, "%07o", m.mode);
    std::snprintf(h + 108, 8, "%07o", m.uid);
    std::snprintf(h + 116, 8, "%07o", m.uid);
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(m.body.size()));
    std::snprintf(h + 136, 12, "%011lo", 1700000000ul);
    // The checksum is taken over the header with its own field read as eight spaces, so this comes
    // before the summing loop, and every other field must be filled in by then.
    std::memset(h + 148, ' ', 8);
    h[156] = m.type;
    std::snprintf(h + 157, 100, "%s", m.link.c_str());
    // The literal is in two pieces because "\000" in one piece would be read as a single octal
    // escape. Together they give exactly the 8 bytes copied: magic, NUL, version "00".
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six octal digits and a NUL take bytes 148 to 154, and byte 155 stays a space. The largest
    // possible sum, 512 * 255 = 130560, is 377000 in octal and still fits.
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h, 512);
    out += m.body;
    // The outer modulo keeps full blocks from growing: a body of 7 bytes gets 505 zeros, while one
    // of 0 or 512 bytes gets none.
    out.append((512 - m.body.size() % 512) % 512, '\0');
  }
  // Two blocks of zeros mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

// A shell script that prints the line whatever its arguments are, so it also answers -version. The
// line stands in single quotes and must not contain one.
std::string FakeFFmpeg(const std::string& version_line) {
  return "#!/bin/sh\necho '" + version_line + "'\n";
}

// A small HTTPS/1.1 server on 127.0.0.1: each request gets the reply stored
// for its path (404 for the others), then the connection closes.
class HttpsServer {
 public:
  struct Reply {
    std::string status;  // "200 OK"
    std::string headers;
    std::string body;
  };

  // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
  // back. The thread starts last, once the socket listens and port_ is set; port_ never changes
  // after that and needs no lock.
  HttpsServer(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread uses fd_ and ctx_ until it ends, so it is joined before either is released. An idle
  // server notices stop_ within one 50 ms poll.
  ~HttpsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // May be called while the server runs: the lock covers the map, and a second call for the same
  // path replaces its reply.
  void Route(const std::string& path, Reply r) {
    std::lock_guard<std::mutex> l(mu_);
    routes_[path] = std::move(r);
  }

 private:
  // Connections are handled one after another on this single thread. The poll has a short timeout
  // because a plain accept would block and never look at stop_ again.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A client that connects and then stays silent would otherwise hold up the thread, and with
      // it the join in the destructor.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that rejects the certificate breaks off the handshake, so it gets no HTTP reply
      // at all.
      if (SSL_accept(ssl) == 1) Answer(ssl);
      SSL_free(ssl);
      ::close(c);
      // OpenSSL keeps its error queue per thread, so what a failed handshake left there would
      // still be present during the next connection.
      ERR_clear_error();
    }
  }
  // Reads up to the blank line that ends the request headers; a request body is not looked at. The
  // path is what stands between the first two spaces: "GET /moved HTTP/1.1" gives "/moved".
  void Answer(SSL* ssl) {
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    size_t sp = req.find(' ');
    std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    Reply r{"404 Not Found", "", "not here"};
    {
      // The reply is copied under the lock and sent after it is released, so a slow client does
      // not block Route.
      std::lock_guard<std::mutex> l(mu_);
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    // Each line in r.headers must bring its own "\r\n", because the one added after it is the
    // blank line that closes the header block.
    std::string resp = "HTTP/1.1 " + r.status +
                       "\r\nContent-Length: " + std::to_string(r.body.size()) +
                       "\r\nConnection: close\r\n" + r.headers + "\r\n" + r.body;
    size_t off = 0;
    while (off < resp.size()) {
      int n = SSL_write(ssl, resp.data() + off, static_cast<int>(resp.size() - off));
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    // Sends the TLS close notice, which lets the client tell a finished reply from a connection
    // that was cut.
    SSL_shutdown(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Reply> routes_;  // guarded by mu_
};

class InstallTest : public ::testing::Test {
 protected:
  // TMPDIR points into the scratch folder so that ExpectNothingLeft can look for leftover
  // downloads there. Two self-signed certificates are made: the server presents the first, and
  // "stranger" serves as a CA file that does not vouch for it.
  void SetUp() override {
    fs::create_directories(dir_ / "tmp");
    const char* old = std::getenv("TMPDIR");
    // Copied, since setenv may invalidate the pointer from getenv. An empty string makes TearDown
    // unset the variable.
    old_tmpdir_ = old ? old : "";
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    for (const char* name : {"server", "stranger"}) {
      auto [out, err] =
          base::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                            "-keyout", (dir_ / (std::string(name) + ".key")).string(), "-out",
                            (dir_ / (std::string(name) + ".pem")).string()},
                           false);
      ASSERT_FALSE(err) << "openssl: " << err.Text();
    }
    server_ = std::make_unique<HttpsServer>((dir_ / "server.pem").string(),
                                            (dir_ / "server.key").string());
    // Not created here, so the installer has to make the whole path itself.
    env_.install_dir = (dir_ / "opt/morvo/bin").string();
    // The certificate is self-signed, so the same file also works as the CA that vouches for it.
    env_.ca_file = (dir_ / "server.pem").string();
    env_.in = std::fopen("/dev/null", "r");
  }
  void TearDown() override {
    server_.reset();
    std::fclose(env_.in);
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }

  // Compressed as the real archives are.
  std::string Xz(const std::string& tar) {
    // The stream is a temporary, closed and flushed at the end of the statement, before xz reads
    // the file. With -f a later call overwrites the previous archive.tar.xz; earlier results are
    // already in memory.
    fs::path p = dir_ / "archive.tar";
    std::ofstream(p, std::ios::binary) << tar;
    auto [out, err] = base::RunCommand({"xz", "-f", p.string()}, false);
    EXPECT_FALSE(err) << "xz: " << err.Text();
    return Slurp(dir_ / "archive.tar.xz");
  }

  std::string Serve(const std::string& path, const std::string& body) {
    server_->Route(path, {"200 OK", "", body});
    return server_->Url(path);
  }

  // Runs the installer and returns its error; its output lands in out_.
  base::Error Install(const std::string& url) {
    env_.url = url;
    char* buf = nullptr;
    size_t size = 0;
    env_.out = open_memstream(&buf, &size);
    base::Error e = DownloadAndInstallFFmpeg(env_);
    // buf and size are only dependable after a flush or close, so the stream is closed before they
    // are read. The buffer belongs to the caller and is freed here.
    std::fclose(env_.out);
    out_.assign(buf, size);
    std::free(buf);
    return e;
  }

  // Whatever the outcome, no archive stays in the temporary folder and no
  // unpacking folder beside the installed program.
  void ExpectNothingLeft(const std::string& what) {
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << what;
    if (fs::exists(env_.install_dir)) {
      for (const auto& e : fs::directory_iterator(env_.install_dir)) {
        EXPECT_EQ(e.path().filename(), "ffmpeg") << what;
      }
    }
  }

  // Shaped like a release: a top folder with ffmpeg among other files. The program reports
  // "7.0.2-static", from which getFFmpegVersion is expected to give "7.0.2".
  std::string Good(const std::string& version = "7.0.2") {
    const std::string top = "ffmpeg-" + version + "-amd64-static/";
    return Xz(Tar({{top, '5', "", 0755},
                   {top + "readme.txt", '0', "read me", 0644},
                   {top + "ffmpeg", '0', FakeFFmpeg("ffmpeg version " + version + "-static"), 0755},
                   {top + "ffprobe", '0', "#!/bin/sh\n", 0755}}));
  }

  ScratchDir dir_{"ffv_install"};
  std::string old_tmpdir_;
  std::unique_ptr<HttpsServer> server_;
  Env env_;
  std::string out_;
};

TEST_F(InstallTest, InstallsTheArchivesFFmpegOnly) {
  std::string url = Serve("/ffmpeg/releases/" + ArchiveName(), Good());
  ASSERT_FALSE(Install(url)) << out_;
  EXPECT_EQ(out_, std::string("Downloading ffmpeg for ") + BuildFlavour() +
                      "...\nFFmpeg successfully installed to " + env_.install_dir + "\n");
  fs::path bin = fs::path(env_.install_dir) / "ffmpeg";
  EXPECT_EQ(Slurp(bin), FakeFFmpeg("ffmpeg version 7.0.2-static"));
  EXPECT_EQ(Mode(bin), 0755u);
  EXPECT_EQ(Mode(env_.install_dir), 0755u);
  EXPECT_EQ(getFFmpegVersion(bin.string()).value, "7.0.2");
  ExpectNothingLeft("good");

  // A newer build replaces it, through a redirect that stays on HTTPS.
  server_->Route("/moved",
                 {"302 Found", "Location: " + Serve("/new.tar.xz", Good("7.1")) + "\r\n", ""});
  ASSERT_FALSE(Install(server_->Url("/moved")));
  EXPECT_EQ(getFFmpegVersion(bin.string()).value, "7.1");
  ExpectNothingLeft("redirect");
}

// The member carries set-user-ID and set-group-ID bits, write permission for everybody and uid
// 1234; the installed file must have mode 0755 and belong to the user running the test.
TEST_F(InstallTest, OwnersAndSetIdBitsAreNotKept) {
  std::string url = Serve(
      "/a.tar.xz", Xz(Tar({{"pkg/ffmpeg", '0', FakeFFmpeg("ffmpeg version 7.0"), 06777, 1234}})));
  ASSERT_FALSE(Install(url)) << out_;
  struct stat st {};
  ASSERT_EQ(::stat((env_.install_dir + "/ffmpeg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ExpectNothingLeft("owners");
}

TEST_F(InstallTest, FailuresLeaveNothingBehindAndKeepTheOldFFmpeg) {
  const std::string good = Good();
  // Points at the server's own port, but over plain HTTP. The port differs between runs, so the
  // expected text stops just before it.
  std::string http_redirect =
      "Location: http://127.0.0.1:" + std::to_string(server_->port()) + "/a\r\n";
  struct Case {
    std::string name;
    HttpsServer::Reply reply;
    std::string want_prefix;
    std::string trust;  // a CA file other than the server's
  } cases[] = {
      {"404", {"404 Not Found", "", "gone"}, "download failed with status: 404 Not Found"},
      {"redirect to http",
       {"301 Moved Permanently", http_redirect, ""},
       "failed to download ffmpeg: refused redirect to http://127.0.0.1:"},
      {"untrusted certificate",
       {"200 OK", "", good},
       "failed to download ffmpeg: SSL certificate problem",
       "stranger.pem"},
      {"truncated",
       {"200 OK", "", good.substr(0, good.size() / 2)},
       "failed to extract ffmpeg: failed to extract with tar: exit status 2"},
      {"empty body",
       {"200 OK", "", ""},
       "failed to extract ffmpeg: failed to extract with tar: exit status 2"},
      {"no ffmpeg member",
       {"200 OK", "", Xz(Tar({{"pkg/ffprobe", '0', "#!/bin/sh\n"}}))},
       "failed to extract ffmpeg: failed to extract with tar: exit status 2"},
      {"link member",
       {"200 OK", "", Xz(Tar({{"pkg/ffmpeg", '2', "", 0777, 0, "/bin/sh"}}))},
       "failed to extract ffmpeg: failed to extract with tar: ffmpeg in the archive is a link"},
      {"folder member",
       {"200 OK", "", Xz(Tar({{"pkg/ffmpeg/", '5', "", 0755}, {"pkg/ffmpeg/x", '0', "x"}}))},
       "failed to extract ffmpeg: failed to extract with tar: ffmpeg in the archive is not a "
       "regular file"},
      {"member above its folder",
       {"200 OK", "", Xz(Tar({{"pkg/../../../ffmpeg", '0', FakeFFmpeg("ffmpeg version 7.0")}}))},
       "failed to extract ffmpeg: failed to extract with tar: exit status 2"},
      {"does not run",
       {"200 OK", "", Xz(Tar({{"pkg/ffmpeg", '0', "#!/bin/sh\necho hello\n"}}))},
       "failed to extract ffmpeg: unpacked ffmpeg does not answer -version: could not parse ffmpeg "
       "version "
       "from output"},
  };
  // An ffmpeg already installed stays while no new one is in place.
  fs::create_directories(env_.install_dir);
  fs::path bin = fs::path(env_.install_dir) / "ffmpeg";
  testutil::WriteFakeFFmpeg(bin, "ffmpeg version 6.1.1");
  for (const Case& c : cases) {
    // Set again for each case, so that "stranger.pem" does not carry over into the cases after it.
    env_.ca_file = (dir_ / (c.trust.empty() ? "server.pem" : c.trust)).string();
    std::string path = "/" + c.name;
    // Answer ends the path at the first space, so "redirect to http" is served as
    // "/redirect-to-http".
    std::replace(path.begin(), path.end(), ' ', '-');
    server_->Route(path, c.reply);
    base::Error e = Install(server_->Url(path));
    EXPECT_TRUE(e.Text().starts_with(c.want_prefix)) << c.name << ": " << e.Text();
    EXPECT_EQ(getFFmpegVersion(bin.string()).value, "6.1.1") << c.name;
    EXPECT_EQ(out_.find("successfully"), std::string::npos) << c.name;
    ExpectNothingLeft(c.name);
  }
  // Nothing was written above the installation folder.
  for (const char* p : {"opt/ffmpeg", "opt/morvo/ffmpeg", "ffmpeg"})
    EXPECT_FALSE(fs::exists(dir_ / p)) << p;
}

TEST_F(InstallTest, InstallationFolderThatCannotBeMade) {
  // A regular file where the folder "opt" should go makes creating anything below it fail, even
  // for root, whom permissions would not stop.
  std::ofstream(dir_ / "opt") << "a file";
  base::Error e = Install(Serve("/a.tar.xz", Good()));
  EXPECT_TRUE(e.Text().starts_with("failed to create installation directory: mkdir ")) << e.Text();
  ExpectNothingLeft("no folder");
}

}  // namespace
}  // namespace ffmpeg
