// The file routes over loopback: the real server and router, a scratch
// working directory, uploads sent as a browser frames them (whole, slowly,
// stalled), downloads by token.
#include "transport/rest/files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "../loopback_client.h"
#include "models/files/files.h"
#include "route_env.h"
#include "testutil/slurp.h"
#include "transport/server.h"

namespace transport::rest {
namespace {

namespace fs = std::filesystem;
using transport::testing::Answer;
using transport::testing::LoopbackClient;
using namespace std::chrono_literals;
using testutil::Slurp;

constexpr std::string_view kOutside = "access denied: path is outside working directory";
constexpr const char* kBoundary = "----WebKitFormBoundaryQ1bN5nZk0cX3PvFd";

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};

// A multipart/form-data body as a browser frames it.
std::string Form(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name +
            "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: text/plain";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// Temporary upload files anywhere below `dir`.
int Leftovers(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    n += e.path().filename().string().starts_with(".upload-");
  }
  return n;
}

// A raw client for requests sent in pieces.
class RawClient {
 public:
  // `rcvbuf` > 0 makes the receive buffer that small, so that the server
  // cannot send far ahead of what is read.
  explicit RawClient(uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() { ::close(fd_); }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the server closes (or the receive limit passes).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // What arrives until it holds `marker` (or the server closes).
  std::string ReadPast(std::string_view marker) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while (out.find(marker) == std::string::npos && (n = ::recv(fd_, buf, sizeof buf, 0)) > 0) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

class FileRoutesTest : public testing::RouteTest {
 protected:
  // Takes both of the area's threads, as file work that hangs (a stalled
  // mount, say) would, until `release` is kept; true once both are taken.
  bool HoldAreaThreads(std::promise<void>& release) {
    std::shared_future<void> released = release.get_future().share();
    auto held = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; i++) {
      area_.Run([released, held] {
        ++*held;
        released.wait();
      });
    }
    return testutil::Eventually([&] { return *held == 2; }, 10s);
  }

  void SetUp() override {
    media_ = tmp_.path() + "/media";
    fs::create_directories(media_ + "/in");
    fs::create_directories(tmp_.path() + "/outside");
    std::ofstream(tmp_.path() + "/outside/secret.txt") << "secret";
    area_.SetWorkingDirectory(media_);
    testutil::ServiceEnvOptions o{testing::RouteConfig()};
    HandlerOptions h;
    h.log.writer = [this](std::string_view l) {
      std::lock_guard lock(log_mu_);
      log_ += l;
    };
    h.files = &area_;
    h.links = &links_;
    tree_ = std::make_unique<transport::testing::ServiceTree>(std::move(o), std::move(h));
    root_ = tree_->root.get();
    tree_->Checks().SetCurrentDirectoryShow(true);
    auto [token, err] =
        middleware::GenerateJWT(middleware::LoginTokenKey(tree_->Checks()), "admin");
    ASSERT_FALSE(err);
    auth_ = "Authorization: Bearer " + token;

    ServerOptions so;
    so.io_timeout = 500ms;  // per read of a streamed body
    server_ = std::make_unique<testing::LoopbackServer>(*root_, so);
    ASSERT_FALSE(server_->Listen());
    port_ = server_->Port();
  }
  void TearDown() override {
    server_->Stop();
    // File work still running on the area's threads posts its answer to the
    // server's loop when it ends: the loop goes only once both threads are
    // free (taken by the hold, which then lets them go).
    std::promise<void> release;
    EXPECT_TRUE(HoldAreaThreads(release)) << "the area's work did not end";
    release.set_value();
    server_.reset();
    RouteTest::TearDown();
  }

  Answer Get(const std::string& target, bool login = true) {
    std::vector<std::string> h;
    if (login) h.push_back(auth_);
    return transport::testing::Http(port_, "GET", target, h);
  }
  Answer PostJson(const std::string& target, const std::string& body) {
    return transport::testing::Http(port_, "POST", target, {auth_}, body);
  }
  Answer Upload(const std::string& body,
                std::string content_type = std::string("multipart/form-data; boundary=") +
                                           kBoundary) {
    return transport::testing::Http(port_, "POST", "/api/files/upload",
                                    {auth_, "Content-Type: " + content_type}, body);
  }
  std::string UploadHead(size_t length) {
    return "POST /api/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth_ +
           "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  testutil::TempDir tmp_{"ffv_file_routes"};
  std::string media_;
  boost::asio::thread_pool pool_{2};  // the file pool the area runs on
  models::files::FileArea area_{pool_};
  models::files::TmpLinks links_;
  std::string auth_;
  std::unique_ptr<testing::LoopbackServer> server_;
  uint16_t port_ = 0;
  std::mutex log_mu_;
  std::string log_;
};

void ExpectPlain(const Answer& a, int status, std::string_view message) {
  EXPECT_EQ(a.status, status) << a.head << "\n" << a.body;
  EXPECT_EQ(a.body, std::string(message) + "\n");
  EXPECT_EQ(LoopbackClient::HeaderValue(a.head, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(LoopbackClient::HeaderValue(a.head, "X-Content-Type-Options"), "nosniff");
}

TEST_F(FileRoutesTest, TheSwitchClosesEveryFileRoute) {
  std::ofstream(media_ + "/in/a.txt") << "a";
  std::string token = links_.addLink(media_ + "/in/a.txt");
  tree_->Checks().SetCurrentDirectoryShow(false);
  struct Case {
    std::string method, target;
    bool needs_login;
  } cases[] = {
      {"GET", "/api/files/?path=" + media_, true},
      {"POST", "/api/files/folder", true},
      {"POST", "/api/files/upload", true},
      {"GET", "/api/files/download?path=" + media_ + "/in/a.txt", true},
      {"GET", "/api/files/download/tmp/?token=" + token, false},
      {"GET", "/api/files/download/tmp?token=" + token, false},
  };
  for (const auto& c : cases) {
    Answer a = transport::testing::Http(port_, c.method, c.target, {auth_}, "{}");
    ExpectPlain(a, 403, "Unauthorized: Directory listing is disabled");
    Answer anon = transport::testing::Http(port_, c.method, c.target, {}, "{}");
    if (c.needs_login) {
      ExpectPlain(anon, 401, "Unauthorized");
    } else {
      ExpectPlain(anon, 403, "Unauthorized: Directory listing is disabled");
    }
  }
}

TEST_F(FileRoutesTest, ListingAndFolderCreation) {
  std::ofstream(media_ + "/in/a.txt") << "abc";
  Answer a = Get("/api/files/?path=" + media_ + "/in");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(LoopbackClient::HeaderValue(a.head, "Content-Type"), "application/json");
  auto v = testing::Json(a.body);
  EXPECT_EQ(v.at("path").as_string(), media_ + "/in");
  EXPECT_EQ(v.at("files").as_array()[0].at("size").as_int64(), 3);
  EXPECT_TRUE(a.body.ends_with("}\n"));
  // Without a path: the folder listed last.
  EXPECT_EQ(testing::Json(Get("/api/files/").body).at("path").as_string(), media_ + "/in");

  ExpectPlain(Get("/api/files/?path=" + media_ + "/in/a.txt"), 500, "invalid argument");
  ExpectPlain(Get("/api/files/?path=" + tmp_.path() + "/outside"), 500, kOutside);

  Answer made = PostJson("/api/files/folder", R"({"name":"x/y","path":")" + media_ + R"("})");
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.body, "");
  EXPECT_TRUE(fs::is_directory(media_ + "/x/y"));
  EXPECT_EQ(PostJson("/api/files/folder", R"({"name":"x/y","path":")" + media_ + R"("})").status,
            201);
  ExpectPlain(PostJson("/api/files/folder", R"({"name":"../../esc","path":")" + media_ + R"("})"),
              500, kOutside);
  EXPECT_FALSE(fs::exists(tmp_.path() + "/esc"));
  Answer bad = PostJson("/api/files/folder", "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(LoopbackClient::HeaderValue(bad.head, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(PostJson("/api/files/folder", "[1]").status, 400);
}

TEST_F(FileRoutesTest, UploadAnswers) {
  std::string in = media_ + "/in";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;  // the plain error, or the stored file's path
    std::string content_type = std::string("multipart/form-data; boundary=") + kBoundary;
  } cases[] = {
      {"path then file", Form({{"path", {}, in + "/new"}, {"file", "report.pdf", "PDF body"}}), 201,
       in + "/new/report.pdf"},
      {"a name with folders is cut to its last element",
       Form({{"path", {}, in}, {"file", "../x.pdf", "x"}}), 201, in + "/x.pdf"},
      {"file before path waits for the path",
       Form({{"file", "late.txt", "late"}, {"path", {}, in}}), 201, in + "/late.txt"},
      {"no path", Form({{"file", "a.txt", "a"}}), 400, "path is required"},
      {"empty path", Form({{"path", {}, ""}, {"file", "a.txt", "a"}}), 400, "path is required"},
      {"no file", Form({{"path", {}, in}}), 400, "failed to get file: no such file"},
      {"a file without a name is no file", Form({{"path", {}, in}, {"file", "", ""}}), 400,
       "failed to get file: no such file"},
      {"name ..", Form({{"path", {}, in}, {"file", "..", "a"}}), 400, "invalid file name"},
      {"name /", Form({{"path", {}, in}, {"file", "/", "a"}}), 400, "invalid file name"},
      {"a name that is not UTF-8", Form({{"path", {}, in}, {"file", "\xff\xfe.bin", "a"}}), 400,
       "invalid file name"},
      {"a name that is not UTF-8, before the path",
       Form({{"file", "a\xc3(.bin", "a"}, {"path", {}, in}}), 400, "invalid file name"},
      {"a UTF-8 name", Form({{"path", {}, in}, {"file", "café.bin", "a"}}), 201, in + "/café.bin"},
      {"outside", Form({{"path", {}, tmp_.path() + "/outside"}, {"file", "a.txt", "a"}}), 500,
       "failed to save file: " + std::string(kOutside)},
      {"not a form", "{}", 400, "failed to parse form: content type is not multipart/form-data",
       "application/json"},
      {"cut short", Form({{"path", {}, in}}).substr(0, 60), 400,
       "failed to parse form: multipart: unexpected end of form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Upload(c.body, c.content_type);
    if (c.status != 201) {
      ExpectPlain(a, c.status, c.want);
      continue;
    }
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(LoopbackClient::HeaderValue(a.head, "Content-Type"), "application/json");
    EXPECT_EQ(a.body, R"({"message":"file uploaded","path":")" + c.want + "\"}\n");
  }
  EXPECT_EQ(Slurp(in + "/new/report.pdf"), "PDF body");
  EXPECT_EQ(Slurp(in + "/late.txt"), "late");
  EXPECT_FALSE(fs::exists(media_ + "/x.pdf"));
  EXPECT_FALSE(fs::exists(in + "/\xff\xfe.bin"));
  EXPECT_EQ(Slurp(in + "/café.bin"), "a");
  EXPECT_FALSE(fs::exists(tmp_.path() + "/outside/a.txt"));
  EXPECT_EQ(Leftovers(media_), 0);
  // The request log has the answers' statuses.
  EXPECT_NE(Log().find("/api/files/upload HTTP/1.1\" from "), std::string::npos);
  EXPECT_NE(Log().find(" - 201 "), std::string::npos);
}

TEST_F(FileRoutesTest, AnUploadOverTheLimitIsRefusedUnread) {
  RawClient c(port_);
  ASSERT_TRUE(c.Send(UploadHead(kMaxUploadBody + 1)));
  std::string got = c.ReadAll();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  EXPECT_NE(got.find("failed to parse form: request body too large\n"), std::string::npos) << got;
}

TEST_F(FileRoutesTest, UploadsOnOneConnectionAndOverwrites) {
  std::string target = media_ + "/in/f.bin";
  std::ofstream(target) << "old";
  LoopbackClient c(port_);
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 % 251);
  for (const std::string& content : {std::string("short"), big}) {
    Answer a =
        c.Exchange("POST", "/api/files/upload",
                   {auth_, std::string("Content-Type: multipart/form-data; boundary=") + kBoundary},
                   Form({{"path", {}, media_ + "/in"}, {"file", "f.bin", content}}));
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(Slurp(target), content);
  }
  EXPECT_EQ(Leftovers(media_), 0);
}

TEST_F(FileRoutesTest, ASteadySlowUploadOutlastsTheReadDeadline) {
  std::string body = Form({{"path", {}, media_ + "/in"}, {"file", "slow.txt", "0123456789"}});
  RawClient c(port_);
  ASSERT_TRUE(c.Send(UploadHead(body.size())));
  // Eight pieces 200 ms apart: 1.6 s in all against a 500-ms deadline per read.
  size_t piece = body.size() / 8 + 1;
  for (size_t at = 0; at < body.size(); at += piece) {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(c.Send(std::string_view(body).substr(at, piece)));
  }
  std::string got = c.ReadAll();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 201")) << got;
  EXPECT_EQ(Slurp(media_ + "/in/slow.txt"), "0123456789");
}

TEST_F(FileRoutesTest, AStalledUploadEndsAndLeavesNothing) {
  std::string target = media_ + "/in/stall.txt";
  std::ofstream(target) << "old";
  std::string body =
      Form({{"path", {}, media_ + "/in"}, {"file", "stall.txt", std::string(100000, 'n')}});
  RawClient c(port_);
  ASSERT_TRUE(c.Send(UploadHead(body.size())));
  ASSERT_TRUE(c.Send(std::string_view(body).substr(0, body.size() / 2)));
  // The server gives up on the silent client: no answer, the connection
  // closed, the temporary file gone and the old file kept.
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_TRUE(testutil::Eventually([&] { return Leftovers(media_) == 0; }, 10s));
  EXPECT_EQ(Slurp(target), "old");
}

TEST_F(FileRoutesTest, DownloadsByToken) {
  std::string file = media_ + "/in/a \"b\".txt";
  std::string content(700000, 'd');  // more than one piece of the answer
  std::ofstream(file) << content;
  Answer t = Get("/api/files/download?path=" + media_ + "/in/a%20%22b%22.txt");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(LoopbackClient::HeaderValue(t.head, "Content-Type"), "application/json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(t.body, m, std::regex(R"re(^\{"token":"([a-zA-Z0-9]{12})"\}\n$)re")))
      << t.body;
  std::string token = m[1];

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // No login needed, any number of times, with or without the final "/".
  for (std::string target : {"/api/files/download/tmp/?token=", "/api/files/download/tmp?token="}) {
    Answer a = Get(target + token, false);
    ASSERT_EQ(a.status, 200) << a.head;
    EXPECT_EQ(LoopbackClient::HeaderValue(a.head, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(LoopbackClient::HeaderValue(a.head, "Content-Disposition"),
              R"(attachment; filename="a \"b\".txt")");
    EXPECT_EQ(LoopbackClient::HeaderValue(a.head, "Content-Length"),
              std::to_string(content.size()));
    EXPECT_EQ(LoopbackClient::HeaderValue(a.head, "Last-Modified"), HttpDate(st.st_mtim.tv_sec));
    EXPECT_EQ(a.body, content);
  }
  // The token never reaches the request log.
  EXPECT_EQ(Log().find(token), std::string::npos);
  EXPECT_NE(Log().find("/api/files/download/tmp/?token= HTTP/1.1"), std::string::npos);
  EXPECT_NE(Log().find(" - 200 " + std::to_string(content.size()) + "B"), std::string::npos);

  ExpectPlain(Get("/api/files/download/tmp/", false), 400, "token is required");
  ExpectPlain(Get("/api/files/download/tmp/?token=nope", false), 400,
              "invalid or expired token: token not found");

  // The path is judged again at download time: a folder swapped for a link
  // out since the token was issued is refused.
  fs::create_directories(media_ + "/swap");
  std::ofstream(media_ + "/swap/secret.txt") << "fine";
  std::string swap_token = links_.GenerateTmpToken(area_, media_ + "/swap/secret.txt").value;
  ASSERT_FALSE(swap_token.empty());
  fs::remove_all(media_ + "/swap");
  fs::create_directory_symlink(tmp_.path() + "/outside", media_ + "/swap");
  ExpectPlain(Get("/api/files/download/tmp/?token=" + swap_token, false), 500,
              "failed to open file: " + std::string(kOutside));
}

TEST_F(FileRoutesTest, NoTokenForFoldersOrPathsOutside) {
  ExpectPlain(Get("/api/files/download?path=" + media_ + "/in"), 500,
              "failed to open file: open " + media_ + "/in: Is a directory");
  ExpectPlain(Get("/api/files/download?path=" + tmp_.path() + "/outside/secret.txt"), 500,
              kOutside);
  EXPECT_EQ(links_.Count(), 0u);
}

// A FIFO in the area, named in a token request or swapped in for a file
// whose token was issued, is refused at once; and while file-system work
// hangs, the other routes answer all the same.
TEST_F(FileRoutesTest, FifosAreRefusedAtOnceAndFileWorkHoldsNoSharedThread) {
  std::string p0 = media_ + "/in/p0", p1 = media_ + "/in/p1", swap = media_ + "/in/swap.bin";
  ASSERT_EQ(::mkfifo(p0.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(p1.c_str(), 0644), 0);
  std::ofstream(swap) << "was a file";
  std::string token = links_.GenerateTmpToken(area_, swap).value;
  ASSERT_FALSE(token.empty());
  fs::remove(swap);
  ASSERT_EQ(::mkfifo(swap.c_str(), 0644), 0);

  struct Case {
    std::string target, want;
    bool login = true;
  } cases[] = {
      {"/api/files/download?path=" + p0,
       "failed to open file: open " + p0 + ": not a regular file"},
      {"/api/files/download?path=" + p1,
       "failed to open file: open " + p1 + ": not a regular file"},
      {"/api/files/download/tmp/?token=" + token,
       "failed to open file: open " + swap + ": not a regular file", false},
  };
  std::vector<std::future<Answer>> answers;
  for (const auto& c : cases) {
    answers.push_back(std::async(std::launch::async, [&] { return Get(c.target, c.login); }));
  }
  // Should an open wait for a writer, writers free it after the check so
  // that the test ends.
  bool blocked = false;
  for (auto& a : answers) blocked |= a.wait_for(10s) != std::future_status::ready;
  EXPECT_FALSE(blocked) << "a request on a FIFO is still waiting";
  auto settings = std::async(std::launch::async, [&] { return Get("/api/settings/"); });
  EXPECT_EQ(settings.wait_for(10s), std::future_status::ready) << "the settings wait";
  for (bool done = false; !done;) {
    done = true;
    for (auto& a : answers) done &= a.wait_for(10ms) == std::future_status::ready;
    for (const auto& f : {p0, p1, swap}) {
      int w = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
  }
  for (size_t i = 0; i < answers.size(); i++) ExpectPlain(answers[i].get(), 500, cases[i].want);
  EXPECT_EQ(settings.get().status, 201);

  // File work that hangs (a stalled mount, say) holds the area's own
  // threads: the settings answer meanwhile, and the listing once it is free.
  std::promise<void> release;
  ASSERT_TRUE(HoldAreaThreads(release));
  auto listing = std::async(std::launch::async, [&] { return Get("/api/files/?path=" + media_); });
  Answer during = Get("/api/settings/");
  EXPECT_EQ(during.status, 201);
  EXPECT_EQ(listing.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(listing.get().status, 200);
}

// An upload's pieces and a download's reads are file work too: while the
// area's threads hang, both wait for them and the settings (on the shared
// pool) answer meanwhile; once the threads are free, the upload replaces
// its target whole and the download arrives whole.
TEST_F(FileRoutesTest, UploadAndDownloadBytesWaitForTheAreaNotTheSharedPool) {
  std::string big = media_ + "/in/big.bin";
  // Far more than the socket buffers hold, so the download is still being
  // read when the area's threads are taken.
  std::string content(size_t{16} << 20, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(big, std::ios::binary) << content;
  std::string token = links_.addLink(big);
  // A server of the product's deadlines: the download's client stops
  // reading for a while, longer than the fixture's short one allows.
  Server patient(server_->Loop(), server_->Picker(), server_->Pool(), *root_);
  ASSERT_FALSE(patient.Listen("127.0.0.1", 0));
  RawClient down(patient.Port(), 64 << 10);
  ASSERT_TRUE(down.Send("GET /api/files/download/tmp/?token=" + token +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string head = down.ReadPast("\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;

  std::promise<void> release;
  ASSERT_TRUE(HoldAreaThreads(release));

  std::string target = media_ + "/in/up.bin";
  std::ofstream(target) << "old";
  std::string up(size_t{300} << 10, 'u');  // more than one piece
  auto upload = std::async(std::launch::async, [&] {
    return Upload(Form({{"path", {}, media_ + "/in"}, {"file", "up.bin", up}}));
  });
  auto rest = std::async(std::launch::async, [&] { return head + down.ReadAll(); });
  Answer during = Get("/api/settings/");
  EXPECT_EQ(during.status, 201);
  // Time enough for an upload that ran elsewhere to be answered.
  EXPECT_EQ(upload.wait_for(1s), std::future_status::timeout) << "the upload ran off the area";
  EXPECT_EQ(rest.wait_for(10ms), std::future_status::timeout) << "the download ran off the area";
  EXPECT_EQ(Slurp(target), "old");

  release.set_value();
  Answer a = upload.get();
  EXPECT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(Slurp(target), up);
  EXPECT_EQ(Leftovers(media_), 0);
  std::string whole = rest.get();
  size_t body_at = whole.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_EQ(whole.size() - body_at - 4, content.size());
  EXPECT_TRUE(whole.compare(body_at + 4, std::string::npos, content) == 0)
      << "the download's bytes differ";
}

TEST(ContentDisposition, QuotesTheName) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"report.pdf", R"(attachment; filename="report.pdf")"},
      {R"(a"b\c.txt)", R"(attachment; filename="a\"b\\c.txt")"},
      {"line\r\nbreak\x7f.txt", R"(attachment; filename="linebreak.txt")"},
      {"café.mp4", R"(attachment; filename="caf_.mp4"; filename*=UTF-8''caf%C3%A9.mp4)"},
      {"a b;c.ts", R"(attachment; filename="a b;c.ts")"},
      {"日本.ts", R"(attachment; filename="__.ts"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.ts)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentDisposition(c.name), c.want) << c.name;
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace transport::rest
