/*
 * Splits a form body into parts with a state machine that Feed drives over one buffer, pending_.
 * Each piece is appended, the loop consumes what it can decide on, and the undecided tail waits
 * for the next piece. The states run Preamble, AfterDelimiter, Headers, Data and back to
 * AfterDelimiter, until a delimiter followed by "--" leads to Epilogue, where the rest is ignored.
 * A caller gets the boundary from Boundary, builds the reader with it, calls Feed for each piece
 * and then Finish, which alone detects a body cut short.
 */
#include "transport/multipart.h"

#include <cctype>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace transport {
namespace {

// Bounds what pending_ gathers while the blank line that ends a part's headers has not arrived.
constexpr size_t kMaxHeaderBlock = size_t{16} << 10;

std::string_view TrimLws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Excludes controls, space, bytes from 0x7f up and the listed separators, so an unquoted value
// stops at the next ";" or blank.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// The parameters of a header value after its first ";": name (lower case)
// -> value, quoted strings unescaped. false on malformed text.
bool ParseParams(std::string_view s, std::vector<std::pair<std::string, std::string>>& out) {
  while (true) {
    s = TrimLws(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    s = TrimLws(s);
    if (s.empty()) return true;  // a trailing ";"
    size_t n = 0;
    while (n < s.size() && IsTokenChar(s[n])) n++;
    if (n == 0) return false;
    std::string name(s.substr(0, n));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s = TrimLws(s.substr(n));
    if (s.empty() || s.front() != '=') return false;
    s = TrimLws(s.substr(1));
    std::string value;
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < s.size(); i++) {
        // A backslash makes the next character literal, so \" does not close the string. As the
        // last character it has nothing to escape and is kept as it is.
        if (s[i] == '\\' && i + 1 < s.size()) {
          value += s[++i];
        } else if (s[i] == '"') {
          closed = true;
          break;
        } else {
          value += s[i];
        }
      }
      if (!closed) return false;
      // i stands on the closing quote, so i + 1 also drops that quote. The loop then demands a ";"
      // or the end.
      s.remove_prefix(i + 1);
    } else {
      size_t v = 0;
      while (v < s.size() && IsTokenChar(s[v])) v++;
      // An unquoted value may not be empty, while a quoted one ("") may.
      if (v == 0) return false;
      value = s.substr(0, v);
      s.remove_prefix(v);
    }
    out.emplace_back(std::move(name), std::move(value));
  }
}

}  // namespace

base::Result<std::string> MultipartReader::Boundary(std::string_view content_type) {
  size_t semi = content_type.find(';');
  // Without a ";" semi is npos, and substr then takes the whole text as the type.
  std::string_view type = TrimLws(content_type.substr(0, semi));
  if (!base::EqualFold(type, "multipart/form-data"))
    return {{}, base::Error::New("content type is not multipart/form-data")};
  std::vector<std::pair<std::string, std::string>> params;
  if (semi == std::string_view::npos || !ParseParams(content_type.substr(semi), params))
    return {{}, base::Error::New("multipart boundary is missing")};
  // The first "boundary" parameter decides; later ones are not looked at.
  for (const auto& [k, v] : params) {
    if (k != "boundary") continue;
    // RFC 2046: 1 to 70 characters.
    if (v.empty() || v.size() > 70) return {{}, base::Error::New("invalid multipart boundary")};
    return {v, {}};
  }
  return {{}, base::Error::New("multipart boundary is missing")};
}

MultipartReader::MultipartReader(std::string boundary)
    : delimiter_("\r\n--" + boundary),
      // The first delimiter may open the body without a line break before it.
      pending_("\r\n") {}

base::Error MultipartReader::ParseHeaders(std::string_view block, Part& part) const {
  bool disposition = false;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    // The last line of the block has no line break after it, since Feed cuts the block before the
    // blank line; it empties the block and ends the loop.
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return base::Error::New("malformed part header");
    std::string_view name = TrimLws(line.substr(0, colon));
    std::string_view value = TrimLws(line.substr(colon + 1));
    if (base::EqualFold(name, "Content-Type")) {
      part.content_type = value;
    } else if (base::EqualFold(name, "Content-Disposition")) {
      size_t semi = value.find(';');
      if (!base::EqualFold(TrimLws(value.substr(0, semi)), "form-data"))
        return base::Error::New("part is not form-data");
      std::vector<std::pair<std::string, std::string>> params;
      if (semi != std::string_view::npos && !ParseParams(value.substr(semi), params))
        return base::Error::New("malformed Content-Disposition");
      for (auto& [k, v] : params) {
        if (k == "name") part.name = std::move(v);
        // filename="" still sets the optional, to an empty string, so a receiver can tell it from
        // a part that names no file.
        if (k == "filename") part.filename = std::move(v);
      }
      disposition = true;
    }
  }
  if (!disposition) return base::Error::New("part has no Content-Disposition");
  return {};
}

base::Error MultipartReader::Feed(std::string_view data, Events& ev) {
  if (failed_) return failed_;
  if (state_ == State::Epilogue) return {};
  pending_.append(data);
  size_t used = 0;  // of pending_, dropped at the end
  // Keeps the error, which later calls of Feed and Finish return, and drops the buffer, which will
  // not be read again.
  auto fail = [this](base::Error e) {
    failed_ = base::Wrap("multipart", e);
    pending_.clear();
    return failed_;
  };
  while (true) {
    std::string_view rest = std::string_view(pending_).substr(used);
    if (state_ == State::Preamble) {
      size_t at = rest.find(delimiter_);
      if (at == std::string_view::npos) {
        // Keep what could still begin a delimiter.
        if (rest.size() >= delimiter_.size()) used += rest.size() - (delimiter_.size() - 1);
        break;
      }
      used += at + delimiter_.size();
      state_ = State::AfterDelimiter;
    } else if (state_ == State::AfterDelimiter) {
      // Two bytes are needed to tell the closing "--" from a line break, and a piece may end
      // between them.
      if (rest.size() < 2) break;
      if (rest.starts_with("--")) {
        state_ = State::Epilogue;
        used = pending_.size();
        break;
      }
      size_t i = 0;
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) i++;
      // Only blanks, or blanks and one more byte, have arrived, so the line break cannot be judged
      // yet. The limit of 1024 keeps endless blanks from growing the buffer.
      if (i + 2 > rest.size()) {
        if (i > 1024) return fail(base::Error::New("malformed delimiter"));
        break;
      }
      if (rest.substr(i, 2) != "\r\n") return fail(base::Error::New("malformed delimiter"));
      used += i + 2;
      state_ = State::Headers;
    } else if (state_ == State::Headers) {
      // An empty block is recognised by its leading line break; ParseHeaders then refuses it for
      // want of a Content-Disposition.
      size_t end = rest.starts_with("\r\n") ? 0 : rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() > kMaxHeaderBlock) return fail(base::Error::New("part header too large"));
        break;
      }
      // A block that arrives together with its end gets past the check above, so its length is
      // tested here too.
      if (end > kMaxHeaderBlock) return fail(base::Error::New("part header too large"));
      Part part;
      // Parsed before OnPartBegin, so the receiver does not see a part whose headers were refused.
      if (auto err = ParseHeaders(rest.substr(0, end), part)) return fail(err);
      used += end == 0 ? 2 : end + 4;
      state_ = State::Data;
      ev.OnPartBegin(part);
    } else if (state_ == State::Data) {
      size_t at = rest.find(delimiter_);
      if (at == std::string_view::npos) {
        if (rest.size() >= delimiter_.size()) {
          // The last bytes may be the start of a delimiter split between pieces, so one byte less
          // than its length is held back. With boundary "ab" the delimiter has 6 bytes: of 100
          // bytes without a match, 95 are reported and 5 wait.
          size_t safe = rest.size() - (delimiter_.size() - 1);
          ev.OnPartData(rest.substr(0, safe));
          used += safe;
        }
        break;
      }
      // An empty part, or one whose content was already reported, has nothing left to pass on and
      // gets only its end.
      if (at) ev.OnPartData(rest.substr(0, at));
      ev.OnPartEnd();
      used += at + delimiter_.size();
      state_ = State::AfterDelimiter;
    } else {
      used = pending_.size();
      break;
    }
  }
  // Done once after the loop, because rest and the views given to OnPartData point into pending_.
  // A receiver must copy what it wants to keep beyond the call.
  pending_.erase(0, used);
  return {};
}

base::Error MultipartReader::Finish() const {
  if (failed_) return failed_;
  // If the body ended inside a part's data, its OnPartBegin has had no OnPartEnd, and the receiver
  // is left with an incomplete part.
  if (state_ != State::Epilogue) return base::Error::New("multipart: unexpected end of form");
  return {};
}

}  // namespace transport
