// The real program's file area: a 200 MiB upload and its download by token
// pass through without the service's memory growing with them, and leave
// no temporary file behind; on a file system without unnamed files, an
// upload cut short by a kill -9 leaves a named one that the next start
// removes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "testutil/eventually.h"
#include "testutil/free_port.h"
#include "testutil/http_client.h"
#include "testutil/service_process.h"

namespace files_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kUpload = size_t{200} << 20;
constexpr const char* kBoundary = "----WebKitFormBoundaryE2eFilesAreaTest0";

using testutil::FreePort;

// The uploaded content, piece by piece, and the check of a download
// against it.
struct Content {
  // Piece k: one pattern, numbered in front.
  static constexpr size_t kPiece = size_t{1} << 20;
  static std::string Piece(size_t k) {
    static const std::string base = [] {
      std::string b(kPiece, '\0');
      for (size_t i = 0; i < kPiece; i++) b[i] = static_cast<char>((i * 7 + i / 4096) % 251);
      return b;
    }();
    std::string p = base;
    std::string n = std::to_string(k);
    p.replace(0, n.size(), n);
    return p;
  }
  // Reads `length` bytes of body from `c` and checks them against the
  // content, without keeping them.
  static bool DrainChecked(testutil::HttpConnection& c, size_t length) {
    size_t at = 0;
    std::string want;
    size_t want_piece = SIZE_MAX;
    std::string& in = c.Buffer();
    while (at < length) {
      if (in.empty() && c.Receive() <= 0) return false;
      std::string_view got = in;
      while (!got.empty()) {
        size_t k = at / kPiece, w = at % kPiece;
        if (k != want_piece) want = Piece(k), want_piece = k;
        size_t n = std::min(got.size(), kPiece - w);
        if (got.substr(0, n) != std::string_view(want).substr(w, n)) return false;
        got.remove_prefix(n);
        at += n;
      }
      in.clear();
    }
    return at == length;
  }
};

using testutil::HeaderValue;
using testutil::HttpConnection;

// The peak resident memory of a process, in KiB.
long PeakRssKib(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

class FilesE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ffv_files_e2e.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "area");
    port_ = FreePort();
    std::ofstream(dir_ / "config.json") << fmt::format(
        R"({{"user":"u","password":"p","db_path":"{}","listen":"127.0.0.1:{}",)"
        R"("directory_show":true,"working_directory":"{}","directory":"{}"}})",
        (dir_ / "db.sqlite").string(), port_, (dir_ / "area").string(), (dir_ / "area").string());
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  // Starts the service (again, after a kill) and logs in.
  void Start() {
    token_.clear();
    ASSERT_TRUE(service_.Start({.argv = {FFV_BINARY, (dir_ / "config.json").string()},
                                .output = dir_ / "out.log",
                                .append = true,
                                .env = env_}));
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && token_.empty()) {
      HttpConnection c(port_);
      // "u:p" in base64.
      if (c.ok() && c.Send("POST /api/auth HTTP/1.1\r\nHost: x\r\nAuthorization: Basic dTpw\r\n"
                           "Content-Length: 0\r\n\r\n")) {
        std::string head = c.ReadHead();
        if (head.starts_with("HTTP/1.1 200"))
          token_ = c.ReadBody(std::stoul(HeaderValue(head, "Content-Length")));
      }
      if (token_.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(token_.empty()) << "the service did not come up";
  }
  void TearDown() override {
    service_.Kill();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  testutil::ServiceProcess service_;
  std::string token_;
};

// The service as on a file system without unnamed files (NFS, many FUSE
// ones): every O_TMPFILE open fails.
class NoUnnamedFilesE2eTest : public FilesE2eTest {
 protected:
  NoUnnamedFilesE2eTest() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_["LD_PRELOAD"] = FFV_NO_UNNAMED_FILES;
    // AddressSanitizer wants its runtime first among the libraries.
    env_["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  }
};

// The upload temporaries below `dir`.
std::vector<fs::path> UploadTemporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (std::regex_match(e.path().filename().string(),
                         std::regex(R"(\.upload-[a-zA-Z0-9]{12}\.tmp)")))
      out.push_back(e.path());
  }
  return out;
}

TEST_F(FilesE2eTest, ABigUploadAndItsDownloadStreamThroughBoundedMemory) {
  long before = PeakRssKib(service_.Pid());
  ASSERT_GT(before, 0);

  std::string area = (dir_ / "area").string();
  std::string head = std::string("--") + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + area +
                     "/in\r\n" + "--" + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  {
    HttpConnection c(port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(
        fmt::format("POST /api/files/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
                    "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
                    token_, kBoundary, head.size() + kUpload + tail.size())));
    ASSERT_TRUE(c.Send(head));
    for (size_t k = 0; k < kUpload / Content::kPiece; k++) ASSERT_TRUE(c.Send(Content::Piece(k)));
    ASSERT_TRUE(c.Send(tail));
    std::string answer = c.ReadHead();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 201")) << answer;
  }
  EXPECT_EQ(fs::file_size(area + "/in/big.bin"), kUpload);
  for (const auto& e : fs::recursive_directory_iterator(area))
    EXPECT_FALSE(e.path().filename().string().starts_with(".upload-")) << e.path();

  std::string dl;
  {
    HttpConnection c(port_);
    ASSERT_TRUE(
        c.Send(fmt::format("GET /api/files/download?path={}/in/big.bin HTTP/1.1\r\nHost: x\r\n"
                           "Authorization: Bearer {}\r\n\r\n",
                           area, token_)));
    std::string h = c.ReadHead();
    ASSERT_TRUE(h.starts_with("HTTP/1.1 200")) << h;
    std::string body = c.ReadBody(std::stoul(HeaderValue(h, "Content-Length")));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, std::regex(R"re("token":"([a-zA-Z0-9]{12})")re")))
        << body;
    dl = m[1];
  }
  {
    HttpConnection c(port_);
    ASSERT_TRUE(
        c.Send("GET /api/files/download/tmp/?token=" + dl + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string h = c.ReadHead();
    ASSERT_TRUE(h.starts_with("HTTP/1.1 200")) << h;
    ASSERT_EQ(HeaderValue(h, "Content-Length"), std::to_string(kUpload));
    EXPECT_TRUE(Content::DrainChecked(c, kUpload));
  }

  long after = PeakRssKib(service_.Pid());
  RecordProperty("peak_rss_growth_kib", std::to_string(after - before));
  EXPECT_LT(after - before, 64 * 1024)
      << "peak RSS grew from " << before << " to " << after << " KiB";
}

TEST_F(NoUnnamedFilesE2eTest, AnUploadCutShortByACrashLeavesNothingAfterTheRestart) {
  fs::path area = dir_ / "area";
  auto form = [&](const std::string& name, size_t declared) {
    std::string head = std::string("--") + kBoundary +
                       "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" +
                       (area / "in").string() + "\r\n--" + kBoundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    return std::pair(head, fmt::format("POST /api/files/upload HTTP/1.1\r\nHost: x\r\n"
                                       "Authorization: Bearer {}\r\nContent-Type: multipart/"
                                       "form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
                                       token_, kBoundary, head.size() + declared));
  };
  std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  // A whole upload on the named path lands whole and leaves nothing.
  {
    std::string body = Content::Piece(0) + tail;
    auto [head, request] = form("keep.bin", body.size());
    HttpConnection c(port_);
    ASSERT_TRUE(c.Send(request + head + body));
    std::string answer = c.ReadHead();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 201")) << answer;
  }
  ASSERT_EQ(fs::file_size(area / "in/keep.bin"), Content::kPiece);
  EXPECT_TRUE(UploadTemporaries(area).empty());

  // A second one to the same name, 8 of 64 MiB sent when the service dies
  // (the end of what came may be held back as the start of a boundary).
  {
    auto [head, request] = form("keep.bin", size_t{64} << 20);
    HttpConnection c(port_);
    ASSERT_TRUE(c.Send(request + head));
    for (size_t k = 1; k <= 8; k++) ASSERT_TRUE(c.Send(Content::Piece(k)));
    ASSERT_TRUE(testutil::Eventually([&] {
      auto tmp = UploadTemporaries(area / "in");
      return tmp.size() == 1 && fs::file_size(tmp[0]) >= (size_t{7} << 20);
    })) << "no named temporary of the upload under way";
    service_.Kill();
  }
  ASSERT_EQ(UploadTemporaries(area).size(), 1u);
  // Also one deeper down, and a name that only looks like one.
  fs::create_directories(area / "a/b");
  std::ofstream(area / "a/b/.upload-AbCdEf012345.tmp") << "partial";
  std::ofstream(area / "a/.upload-short.tmp") << "keep";

  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(testutil::Eventually([&] { return UploadTemporaries(area).empty(); }))
      << "left: " << UploadTemporaries(area).size();
  EXPECT_TRUE(fs::exists(area / "a/.upload-short.tmp"));
  EXPECT_EQ(fs::file_size(area / "in/keep.bin"), Content::kPiece);
  std::ifstream log(dir_ / "out.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Removing stale temporary upload file"), std::string::npos);
}

}  // namespace
}  // namespace files_e2e
