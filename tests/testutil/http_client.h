// A plain-socket HTTP/1.1 client of the end-to-end tests, which talk to the
// service's executable over loopback the way any outside program would: one
// connection per object, requests written byte for byte as the test gives
// them, answers read by the head's end, a length or to the close. Every send
// and receive gives up after a limit, so a service that never answers fails
// the test instead of hanging it. Not thread-safe; separate objects may be
// used from separate threads.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace testutil {

// A new connection to 127.0.0.1:`port` (close-on-exec, so that the service's
// children started by the test never hold it), or -1.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The value of header `name` (in any case) in an answer's head, or "".
inline std::string HeaderValue(const std::string& head, const std::string& name) {
  std::smatch m;
  if (std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)", std::regex::icase)))
    return m[1];
  return "";
}

class HttpConnection {
 public:
  // Connects at once; ok() tells whether it worked and error() why not.
  explicit HttpConnection(int port, std::chrono::seconds limit = std::chrono::seconds(60)) {
    fd_ = ConnectLoopback(port);
    if (fd_ < 0) {
      error_ = "connect: " + std::system_category().message(errno);
      return;
    }
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Why the connection failed or the last receive ended without bytes.
  const std::string& error() const { return error_; }

  // Sends all of `s`; false when the connection failed on the way.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      if (fd_ < 0) return false;
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Receives what comes next and appends it to Buffer(): 1 when bytes came,
  // 0 when the service closed the connection, -1 when the limit passed or
  // the connection failed (error() says which). A receive with a limit may
  // end early with EINTR even where no handler runs (Linux does so after a
  // stop and continue of the process); that is retried, not an end.
  int Receive() {
    if (fd_ < 0) return -1;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        return 1;
      }
      if (n == 0) {
        error_ = "closed";
        return 0;
      }
      error_ = "recv: " + std::system_category().message(errno);
      return -1;
    }
  }
  // What has been received and not yet taken by ReadHead or ReadBody.
  std::string& Buffer() { return in_; }

  // The head of the next answer (status line and headers, without the
  // blank line), or "" when the connection ended before a whole head came.
  std::string ReadHead() {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (Receive() <= 0) return "";
    }
    std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    return head;
  }
  // The next `length` bytes of body, or fewer when the connection ended.
  std::string ReadBody(size_t length) {
    while (in_.size() < length && Receive() > 0) {
    }
    std::string body = in_.substr(0, length);
    in_.erase(0, body.size());
    return body;
  }
  // Everything until the service closes (or the limit passes).
  std::string ReadAll() {
    while (Receive() > 0) {
    }
    return std::exchange(in_, {});
  }

 private:
  int fd_ = -1;
  std::string in_;
  std::string error_;
};

struct HttpAnswer {
  int status = -1;  // -1: no answer
  std::string head;
  std::string body;  // the bytes after the head, as they came
  // Without an answer: why, with the time it took, for a failure's message.
  std::string error;
};

// One request on a connection of its own: the request line, a Host header,
// `headers` (whole lines without their ends), a Content-Length,
// "Connection: close" and `body`; the answer read to the close, each
// receive within `limit`.
inline HttpAnswer HttpCall(int port, const std::string& method, const std::string& path,
                           const std::vector<std::string>& headers = {},
                           const std::string& body = "",
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto began = std::chrono::steady_clock::now();
  HttpAnswer out;
  auto fail = [&](const std::string& why) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - began)
                  .count();
    out.error = "no answer: " + why + " after " + std::to_string(ms) + " ms";
    return out;
  };
  HttpConnection c(port, limit);
  if (!c.ok()) return fail(c.error());
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (!c.Send(req)) return fail("send: " + std::system_category().message(errno));
  std::string all = c.ReadAll();
  if (all.size() < 12 || all.compare(0, 5, "HTTP/") != 0) {
    return fail(c.error() == "closed" ? "closed with " + std::to_string(all.size()) + " bytes"
                                      : c.error());
  }
  out.status = std::atoi(all.c_str() + 9);
  size_t at = all.find("\r\n\r\n");
  out.head = all.substr(0, at);
  if (at != std::string::npos) out.body = all.substr(at + 4);
  return out;
}

}  // namespace testutil
