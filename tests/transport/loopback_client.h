// A plain-socket HTTP/1.1 client of the loopback tests: one connection per
// object, requests written as given and answers read by Content-Length, by
// their chunks, or to the end when the server closes. Every read gives up after 30 s, so a server
// that never answers fails the test instead of hanging it. Not thread-safe.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transport::testing {

struct Answer {
  int status = 0;    // 0 when the exchange failed
  std::string head;  // status line and headers, without the empty line
  std::string body;
};

class LoopbackClient {
 public:
  explicit LoopbackClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
  }
  ~LoopbackClient() { Close(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // Writes one request with a Host header, the given header lines and a
  // Content-Length; false when the connection failed.
  bool Send(const std::string& method, const std::string& target,
            const std::vector<std::string>& headers = {}, const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t sent = 0; sent < req.size();) {
      if (fd_ < 0) return false;
      ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // The next answer on the connection.
  Answer Read() {
    Answer a;
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return a;
    }
    if (in_.compare(0, 9, "HTTP/1.1 ") != 0) return a;
    std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    std::string length = HeaderValue(head, "Content-Length");
    if (!length.empty()) {
      size_t want = std::stoul(length);
      while (in_.size() < want) {
        if (!Fill()) return a;
      }
      a.body = in_.substr(0, want);
      in_.erase(0, want);
    } else if (strcasecmp(HeaderValue(head, "Transfer-Encoding").c_str(), "chunked") == 0) {
      // The body is the chunks' bytes; it is whole only with its last chunk.
      for (;;) {
        size_t eol;
        while ((eol = in_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return a;
        }
        size_t want = std::stoul(in_.substr(0, eol), nullptr, 16);
        while (in_.size() < eol + 2 + want + 2) {
          if (!Fill()) return a;
        }
        if (in_.compare(eol + 2 + want, 2, "\r\n") != 0) return a;
        a.body.append(in_, eol + 2, want);
        in_.erase(0, eol + 2 + want + 2);
        if (want == 0) break;
      }
    } else if (strcasecmp(HeaderValue(head, "Connection").c_str(), "close") == 0) {
      while (Fill()) {
      }
      a.body = std::move(in_);
      in_.clear();
    }
    a.status = std::stoi(head.substr(9, 3));
    a.head = std::move(head);
    return a;
  }

  Answer Exchange(const std::string& method, const std::string& target,
                  const std::vector<std::string>& headers = {}, const std::string& body = "") {
    if (!Send(method, target, headers, body)) return {};
    return Read();
  }

  // The value of the first header line `name` of a head, or "".
  static std::string HeaderValue(const std::string& head, const std::string& name) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      if (strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 &&
          head.compare(at + name.size(), 2, ": ") == 0) {
        size_t from = at + name.size() + 2;
        return head.substr(from, head.find("\r\n", from) - from);
      }
    }
    return "";
  }

 private:
  // Reads what has arrived; false at the end, on an error or after the
  // receive time limit.
  bool Fill() {
    if (fd_ < 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::string in_;
};

// One request on a connection of its own ("Connection: close"), read to the
// end.
inline Answer Http(uint16_t port, const std::string& method, const std::string& target,
                   std::vector<std::string> headers, const std::string& body = "") {
  LoopbackClient c(port);
  headers.insert(headers.begin(), "Connection: close");
  return c.Exchange(method, target, headers, body);
}

}  // namespace transport::testing
