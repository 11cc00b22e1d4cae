#include "transport/answers.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"

namespace transport::serving {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

http::response<http::string_body> ToBeast(Response&& in, unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(in.status), version};
  for (auto& [k, v] : in.headers) out.insert(k, v);
  out.body() = std::move(in.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

// A body of a shared text and a tail of the answer's own, written with the
// header in one gather write and never copied.
struct SharedTextBody {
  struct value_type {
    std::shared_ptr<const std::string> text;
    std::string tail;
  };
  static std::uint64_t size(const value_type& v) { return v.text->size() + v.tail.size(); }
  class writer {
   public:
    using const_buffers_type = std::array<asio::const_buffer, 2>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      return {{const_buffers_type{asio::buffer(*v_.text), asio::buffer(v_.tail)}, false}};
    }

   private:
    const value_type& v_;
    bool done_ = false;
  };
};

// Hands `work` to `runner` and completes, with what the work threw, on the
// executor of the waiting coroutine once the work has run.
template <typename Token>
auto AsyncRunOn(const WorkRunner& runner, std::function<void()> work, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr)>(
      [](auto handler, const WorkRunner& runner, std::function<void()> work) {
        using H = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        auto held = std::make_shared<std::optional<H>>(std::move(handler));
        runner([held, ex, work = std::move(work)] {
          std::exception_ptr failed;
          try {
            work();
          } catch (...) {
            failed = std::current_exception();
          }
          asio::post(ex, [held, failed]() mutable {
            H h = std::move(**held);
            held->reset();
            std::move(h)(failed);
          });
        });
      },
      token, std::cref(runner), std::move(work));
}

// Writes the header of an answer whose body follows in pieces: its status,
// its headers and the length the pieces promise.
// No length: chunked framing, or (HTTP/1.0) the body ends with the
// connection.
asio::awaitable<void> WriteHead(const SessionEnv& env, beast::tcp_stream& stream,
                                const Response& response, std::optional<uint64_t> length,
                                unsigned version, bool keep_alive, error_code& ec) {
  http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
  for (auto& [k, v] : response.headers) head.insert(k, v);
  if (length) {
    head.content_length(*length);
  } else if (version >= 11) {
    head.chunked(true);
  }
  head.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> sr{head};
  stream.expires_after(env.opts.io_timeout);
  co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
}

// Writes an answer made of pieces: its header with the promised length, then
// each piece as it is made where the pieces say (their own threads or the
// pool), written under its own deadline. false when the connection cannot
// carry another request.
asio::awaitable<bool> WritePieces(const SessionEnv& env, beast::tcp_stream& stream,
                                  Response response, unsigned version, bool keep_alive,
                                  error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  ResponsePieces pieces = std::move(*response.pieces);
  // A body without a length is framed in chunks; an HTTP/1.0 client has
  // none, so its body ends with the connection.
  const bool chunks = pieces.chunked && version >= 11;
  if (pieces.chunked && !chunks) keep_alive = false;
  co_await WriteHead(env, stream, response,
                     pieces.chunked ? std::nullopt : std::optional<uint64_t>(pieces.size), version,
                     keep_alive, ec);
  std::string piece;
  uint64_t sent = 0;
  bool more = true;
  bool failed = false;
  while (!ec && more) {
    co_await OffLoop(env.storage, pieces.runner, [&] {
      piece.clear();
      try {
        more = pieces.next(piece);
      } catch (const std::exception& e) {
        base::log::Error("http server: handler failed", {{"error", e.what()}});
        failed = true;
      }
    });
    if (failed) break;
    if (pieces.chunked) {
      // A body that fails ends without its last chunk, which the client
      // sees as a broken transfer.
      if (chunks) {
        // The piece as one chunk (none when it is empty: an empty chunk is
        // the last), and after the last piece the last chunk.
        char size_line[24];
        size_t size_len = 0;
        std::string_view tail;
        if (!piece.empty()) {
          size_len = fmt::format_to_n(size_line, sizeof size_line, "{:x}\r\n", piece.size()).size;
          tail = more ? std::string_view("\r\n") : std::string_view("\r\n0\r\n\r\n");
        } else if (!more) {
          tail = "0\r\n\r\n";
        }
        std::array<asio::const_buffer, 3> framed{asio::buffer(size_line, size_len),
                                                 asio::buffer(piece),
                                                 asio::buffer(tail.data(), tail.size())};
        if (size_len + tail.size() > 0) {
          stream.expires_after(env.opts.io_timeout);
          co_await asio::async_write(stream, framed, token);
        }
      } else if (!piece.empty()) {
        stream.expires_after(env.opts.io_timeout);
        co_await asio::async_write(stream, asio::buffer(piece), token);
      }
      sent += piece.size();
      continue;
    }
    // More than promised would be taken for the start of the next answer.
    if (sent + piece.size() > pieces.size) break;
    if (!piece.empty()) {
      stream.expires_after(env.opts.io_timeout);
      co_await asio::async_write(stream, asio::buffer(piece), token);
      sent += piece.size();
    }
  }
  co_await OffLoop(env.storage, pieces.runner, [&] { pieces.next = nullptr; });
  if (pieces.chunked) co_return !ec && !more && !failed && keep_alive;
  co_return !ec && !more && sent == pieces.size && keep_alive;
}

}  // namespace

asio::awaitable<void> OffLoop(asio::thread_pool& pool, const WorkRunner& runner,
                              std::function<void()> fn) {
  if (!runner) {
    co_await OnPool(pool, fn);
    co_return;
  }
  co_await AsyncRunOn(runner, std::move(fn), asio::use_awaitable);
}

// A file is written piece by piece, each piece read where the file says (its
// own threads or the pool) and written under its own deadline.
asio::awaitable<bool> WriteAnswer(const SessionEnv& env, beast::tcp_stream& stream,
                                  Response response, unsigned version, bool keep_alive,
                                  error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  if (response.shared_body && !response.file) {
    http::response<SharedTextBody> out{static_cast<http::status>(response.status), version};
    for (auto& [k, v] : response.headers) out.insert(k, v);
    out.body().text = std::move(response.shared_body);
    out.body().tail = std::move(response.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    stream.expires_after(env.opts.io_timeout);
    co_await http::async_write(stream, out, token);
    co_return !ec && keep_alive;
  }
  if (response.pieces && !response.file) {
    co_return co_await WritePieces(env, stream, std::move(response), version, keep_alive, ec);
  }
  if (!response.file) {
    auto out = ToBeast(std::move(response), version, keep_alive);
    stream.expires_after(env.opts.io_timeout);
    co_await http::async_write(stream, out, token);
    co_return !ec && keep_alive;
  }
  ResponseFile file = std::move(*response.file);
  co_await WriteHead(env, stream, response, file.size, version, keep_alive, ec);
  std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(kStreamChunk, file.size)));
  uint64_t sent = 0;
  while (!ec && sent < file.size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), file.size - sent));
    ssize_t got = 0;
    co_await OffLoop(env.blocking, file.runner, [&] {
      do {
        got = ::pread(file.fd, chunk.data(), want, static_cast<off_t>(sent));
      } while (got < 0 && errno == EINTR);
    });
    // A file that shrank cannot give the length promised: the connection
    // ends short, which the client sees as a broken transfer.
    if (got <= 0) break;
    stream.expires_after(env.opts.io_timeout);
    co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<size_t>(got)), token);
    sent += static_cast<uint64_t>(got);
  }
  co_await OffLoop(env.blocking, file.runner, [&] { file.keep.reset(); });
  co_return !ec && sent == file.size && keep_alive;
}

}  // namespace transport::serving
