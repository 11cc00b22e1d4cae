// Output lines of a child's pipe: bytes in, lines out. A line ends at "\n",
// "\r\n" or a lone "\r" (ffmpeg ends its status reports with "\r"); a line
// longer than kMaxLine is passed on in pieces of kMaxLine bytes, so reading
// never has to stop while the child writes. A "\r" at the end of one chunk
// and a "\n" at the start of the next are one line end. Pure and not
// thread-safe: one splitter per pipe, used by the pipe's reader only.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace ffrule::ffprocess {

class LineSplitter {
 public:
  static constexpr size_t kMaxLine = size_t{1} << 20;

  explicit LineSplitter(size_t max_line = kMaxLine) : max_(max_line) {}

  // Calls emit(std::string_view) for every line completed by `data`, in
  // order; the view is valid only during the call. Empty lines are emitted
  // too (the caller decides what to skip).
  template <typename Emit>
  void Feed(std::string_view data, Emit&& emit) {
    FeedUntil(data, [&](std::string_view line) {
      emit(line);
      return true;
    });
  }
  // The same, but stops after a line for which emit returns false; the
  // bytes taken (the rest is for a later call, in order).
  template <typename Emit>
  size_t FeedUntil(std::string_view data, Emit&& emit);
  // Emits what is left without a line end (at the end of the pipe).
  template <typename Emit>
  void Flush(Emit&& emit);

  // Bytes held for a line not yet ended.
  size_t Pending() const { return pending_.size(); }
  // Bytes of memory held for it.
  size_t Held() const { return pending_.capacity(); }

 private:
  // Empties pending_; the room a long line took is given back, so a pipe
  // keeps at most a small buffer between lines.
  void Release() {
    if (pending_.capacity() > kKeep) {
      std::string().swap(pending_);
    } else {
      pending_.clear();
    }
  }
  static constexpr size_t kKeep = size_t{16} << 10;

  const size_t max_;
  std::string pending_;   // the start of the current line, from earlier chunks
  bool last_cr_ = false;  // the previous chunk ended with "\r"
};

template <typename Emit>
size_t LineSplitter::FeedUntil(std::string_view data, Emit&& emit) {
  size_t p = 0;
  const size_t n = data.size();
  const char* d = data.data();
  // The next "\r" and "\n" at or after p (n when there is none), each
  // looked for again only once p has passed it: every byte is scanned at
  // most once for each, by memchr.
  auto find = [&](size_t from, char c) {
    const void* hit = std::memchr(d + from, c, n - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - d) : n;
  };
  if (n == 0) return 0;
  size_t next_cr = find(0, '\r'), next_lf = find(0, '\n');
  while (p < n) {
    if (last_cr_) {
      last_cr_ = false;
      if (data[p] == '\n') {
        p++;
        continue;
      }
    }
    if (next_cr < p) next_cr = find(p, '\r');
    if (next_lf < p) next_lf = find(p, '\n');
    size_t end = std::min(next_cr, next_lf);
    size_t eol = end == n ? std::string_view::npos : end;
    size_t room = max_ - pending_.size();
    bool more;
    if (end - p >= room) {
      // A piece of the longest size: passed on as a line of its own.
      if (pending_.empty()) {
        more = emit(data.substr(p, room));
      } else {
        pending_.append(data.substr(p, room));
        more = emit(std::string_view(pending_));
        Release();
      }
      p += room;
      if (!more) return p;
      continue;
    }
    if (eol == std::string_view::npos) {
      pending_.append(data.substr(p));
      return n;
    }
    last_cr_ = data[eol] == '\r';
    if (pending_.empty()) {
      more = emit(data.substr(p, eol - p));
    } else {
      pending_.append(data.substr(p, eol - p));
      more = emit(std::string_view(pending_));
      Release();
    }
    p = eol + 1;
    if (!more) return p;
  }
  return p;
}

template <typename Emit>
void LineSplitter::Flush(Emit&& emit) {
  if (!pending_.empty()) emit(std::string_view(pending_));
  Release();
  last_cr_ = false;
}

}  // namespace ffrule::ffprocess
