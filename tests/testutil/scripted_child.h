// A scripted child server for the tests of the parent's side: a small
// HTTP/1.1 and WebSocket server on a loopback port, written on plain
// sockets. It records every request exactly as it arrived and answers by a
// script (or never, for a hung child); WebSocket clients on "/ws" are
// greeted with the RFC 6455 handshake, and the test then writes frames of
// its own choosing (text, fragments, pings, close) on the newest connection
// or on one it names, and sees what the client sends back (pongs, close).
// Safe from any thread; one thread per connection.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"

namespace testutil {

class ScriptedChild {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent
    std::string body;
    std::string Header(const std::string& name) const {
      for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
      }
      return "";
    }
  };
  struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;       // keep the connection open and never answer
    bool no_length = false;  // no Content-Length: the body ends with the connection
  };
  // A frame the client sent on a WebSocket connection.
  struct Frame {
    int opcode = 0;
    std::string payload;
  };
  using Script = std::function<Reply(const Request&)>;

  ScriptedChild() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedChild() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : open_) ::close(fd);
  }
  ScriptedChild(const ScriptedChild&) = delete;
  ScriptedChild& operator=(const ScriptedChild&) = delete;

  int Port() const { return port_; }
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // Refuse WebSocket upgrades with this status (0: accept them).
  void RefuseUpgrades(int status) { refuse_ws_ = status; }
  // A hung or hostile child: the client's close frame is recorded but the
  // connection stays open, as if it had never come.
  void IgnoreClose(bool ignore) { ignore_close_ = ignore; }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Upgrade requests seen, accepted or not.
  std::vector<Request> Upgrades() const {
    std::lock_guard lock(mu_);
    return upgrades_;
  }
  // Waits until `n` WebSocket connections have been accepted in total
  // (connection `n` is the n-th accepted, from 1).
  bool WaitConnections(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return accepted_ws_ >= n; });
  }
  size_t Connections() const {
    std::lock_guard lock(mu_);
    return accepted_ws_;
  }

  // Writes on the newest WebSocket connection (unmasked, as a server does).
  bool SendText(const std::string& text) { return SendFrame(0x1, text, true); }
  // One message in several frames: text then continuations.
  bool SendFragments(const std::vector<std::string>& parts) {
    for (size_t i = 0; i < parts.size(); i++) {
      if (!SendFrame(i == 0 ? 0x1 : 0x0, parts[i], i + 1 == parts.size())) return false;
    }
    return true;
  }
  bool SendPing(const std::string& payload) { return SendFrame(0x9, payload, true); }
  bool SendBinary(const std::string& payload) { return SendFrame(0x2, payload, true); }
  bool SendClose() { return SendFrame(0x8, std::string("\x03\xe8", 2), true); }
  // One frame of the client's choosing on the newest WebSocket connection.
  bool SendFrame(int opcode, const std::string& payload, bool fin) {
    return SendFrameOn(0, opcode, payload, fin);
  }
  // The same on connection `conn` (0: the newest). A writer that must stay
  // on one connection names it: once that one has failed, its writes fail
  // too rather than going to the connection the client dialled next.
  bool SendFrameOn(size_t conn, int opcode, const std::string& payload, bool fin) {
    return Write(conn, FrameHead(opcode, payload.size(), fin) + payload);
  }
  // Only the head of a frame announcing `size` bytes, on connection `conn`
  // (0: the newest); its payload never comes.
  bool SendFrameHead(size_t conn, int opcode, uint64_t size, bool fin) {
    return Write(conn, FrameHead(opcode, size, fin));
  }
  // Drops the newest WebSocket connection, or connection `conn`, without a
  // close frame.
  void DropConnection(size_t conn = 0) {
    std::lock_guard lock(mu_);
    if (int fd = FdOf(conn); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  std::vector<Frame> ClientFrames() const {
    std::lock_guard lock(mu_);
    return client_frames_;
  }

 private:
  static std::string FrameHead(int opcode, uint64_t size, bool fin) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (size < 126) {
      f += static_cast<char>(size);
    } else if (size < 65536) {
      f += static_cast<char>(126);
      f += static_cast<char>(size >> 8);
      f += static_cast<char>(size & 0xFF);
    } else {
      f += static_cast<char>(127);
      for (int i = 7; i >= 0; i--) f += static_cast<char>((size >> (8 * i)) & 0xFF);
    }
    return f;
  }
  // The descriptor of connection `conn` (0: the newest while it is open),
  // or -1. Called with mu_ held.
  int FdOf(size_t conn) const {
    if (conn == 0) return ws_fd_;
    return conn <= ws_fds_.size() ? ws_fds_[conn - 1] : -1;
  }
  bool Write(size_t conn, const std::string& bytes) {
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = FdOf(conn);
    }
    return fd >= 0 && WriteAll(fd, bytes);
  }

  static bool ReadSome(int fd, std::string& in) {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }

  void AcceptLoop() {
    while (!stop_) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string in;
    while (!stop_) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadSome(fd, in)) return Done(fd);
      }
      Request req;
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
      while (at < head.size()) {
        size_t e = head.find("\r\n", at);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(at, e - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          req.headers.emplace_back(line.substr(0, colon), v);
        }
        at = e + 2;
      }
      size_t length = 0;
      if (auto cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
      while (in.size() < length) {
        if (!ReadSome(fd, in)) return Done(fd);
      }
      req.body = in.substr(0, length);
      in.erase(0, length);

      if (strcasecmp(req.Header("Upgrade").c_str(), "websocket") == 0) return Upgrade(fd, req, in);
      Script script;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        script = script_;
      }
      Reply r = script ? script(req) : Reply{};
      if (r.hang) {
        while (ReadSome(fd, in)) {
        }
        return Done(fd);
      }
      if (r.no_length) {
        WriteAll(fd, "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n\r\n" +
                         r.body);
        return Done(fd);
      }
      std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                        " X\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" +
                        r.body;
      if (!WriteAll(fd, out)) return Done(fd);
    }
    Done(fd);
  }

  void Upgrade(int fd, const Request& req, std::string& in) {
    {
      std::lock_guard lock(mu_);
      upgrades_.push_back(req);
    }
    if (int refuse = refuse_ws_.load(); refuse != 0) {
      WriteAll(fd, "HTTP/1.1 " + std::to_string(refuse) + " No\r\nContent-Length: 0\r\n\r\n");
      return Done(fd);
    }
    std::string key = req.Header("Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    std::string accept =
        base::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
    WriteAll(fd,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
                 accept + "\r\n\r\n");
    {
      std::lock_guard lock(mu_);
      ws_fd_ = fd;
      ws_fds_.push_back(fd);
      accepted_ws_++;
    }
    cv_.notify_all();
    // The client's frames: masked, each recorded; a ping is not answered
    // here (the tests look at the client's side).
    while (true) {
      while (in.size() < 2) {
        if (!ReadSome(fd, in)) return Done(fd);
      }
      auto b0 = static_cast<unsigned char>(in[0]), b1 = static_cast<unsigned char>(in[1]);
      uint64_t len = b1 & 0x7F;
      size_t hdr = 2;
      if (len == 126) hdr = 4;
      if (len == 127) hdr = 10;
      hdr += (b1 & 0x80) ? 4 : 0;
      while (in.size() < hdr) {
        if (!ReadSome(fd, in)) return Done(fd);
      }
      if ((b1 & 0x7F) == 126)
        len = (static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]);
      if ((b1 & 0x7F) == 127) {
        len = 0;
        for (int i = 0; i < 8; i++) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
      }
      while (in.size() < hdr + len) {
        if (!ReadSome(fd, in)) return Done(fd);
      }
      std::string payload = in.substr(hdr, len);
      if (b1 & 0x80) {
        const std::string mask = in.substr(hdr - 4, 4);
        for (size_t i = 0; i < payload.size(); i++) payload[i] ^= mask[i % 4];
      }
      in.erase(0, hdr + len);
      {
        std::lock_guard lock(mu_);
        client_frames_.push_back({b0 & 0x0F, payload});
      }
      if ((b0 & 0x0F) == 0x8 && !ignore_close_) return Done(fd);
    }
  }

  // Writes on one connection do not interleave; a writer blocked on one (a
  // client that stopped reading) holds up no other.
  bool WriteAll(int fd, const std::string& s) {
    std::mutex* write_mu;
    {
      std::lock_guard lock(mu_);
      write_mu = &write_mu_[fd];
    }
    std::lock_guard lock(*write_mu);
    for (size_t sent = 0; sent < s.size();) {
      ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void Done(int fd) {
    std::lock_guard lock(mu_);
    if (ws_fd_ == fd) ws_fd_ = -1;
    ::shutdown(fd, SHUT_RDWR);
    // The descriptor stays open until the end, so that its number is not
    // reused while another thread may still write to it.
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> refuse_ws_{0};
  std::atomic<bool> ignore_close_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::map<int, std::mutex> write_mu_;  // one per descriptor
  Script script_;
  std::vector<Request> requests_;
  std::vector<Request> upgrades_;
  std::vector<Frame> client_frames_;
  int ws_fd_ = -1;
  std::vector<int> ws_fds_;  // of every accepted connection, in order
  size_t accepted_ws_ = 0;
};

}  // namespace testutil
