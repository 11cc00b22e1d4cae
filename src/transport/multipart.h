// A streaming reader of multipart/form-data bodies (RFC 7578, the framing
// of RFC 2046): fed the body in pieces of any size, it reports each part's
// start (its field name and file name), its content in pieces and its end,
// holding no more than a part's header block and a delimiter's length of
// the body at a time. Not thread-safe; one per body.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace transport {

class MultipartReader {
 public:
  struct Part {
    std::string name;                     // of Content-Disposition
    std::optional<std::string> filename;  // present when the part names one
    std::string content_type;
  };
  class Events {
   public:
    virtual ~Events() = default;
    virtual void OnPartBegin(const Part& part) = 0;
    virtual void OnPartData(std::string_view data) = 0;
    virtual void OnPartEnd() = 0;
  };

  // The boundary of a "multipart/form-data; boundary=..." media type, or
  // why there is none.
  static base::Result<std::string> Boundary(std::string_view content_type);

  explicit MultipartReader(std::string boundary);

  // Reads the next piece of the body; an error (malformed framing or a
  // header block over 16 KiB) is final.
  base::Error Feed(std::string_view data, Events& ev);
  // The body has ended: an error unless its closing delimiter was read.
  base::Error Finish() const;

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Data, Epilogue };
  base::Error ParseHeaders(std::string_view block, Part& part) const;

  const std::string delimiter_;  // "\r\n--" + boundary
  State state_ = State::Preamble;
  std::string pending_;  // bytes not yet reported
  base::Error failed_;
};

}  // namespace transport
