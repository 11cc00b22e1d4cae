/*
 * Feeds multipart form bodies to a streaming reader in pieces of chosen sizes and records the
 * events it reports. The reader announces a part, hands over its data in any number of chunks and
 * then ends it, and Finish tells whether the form was complete. The tests vary the piece size, the
 * framing around the parts and the kind of damage, and also check how the boundary is taken from a
 * content type.
 */
#include "transport/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transport {
namespace {

// What the reader reported, part by part.
struct Seen {
  std::string name;
  // Stays unset when the part has no filename parameter, which differs from an empty filename.
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
  bool ended = false;
};

// Turns the event stream into a list of parts. Data and end events go to the last entry, so they
// need a begin event before them; data is appended because one part may arrive in many chunks.
class Recorder : public MultipartReader::Events {
 public:
  void OnPartBegin(const MultipartReader::Part& p) override {
    parts.push_back({p.name, p.filename, p.content_type, "", false});
  }
  void OnPartData(std::string_view d) override { parts.back().data.append(d); }
  void OnPartEnd() override { parts.back().ended = true; }
  std::vector<Seen> parts;
};

// The body of a form with "path" before "file", as Chromium sends it for a
// FormData built in that order (the boundary is Chromium's form).
const std::string kBoundary = "----WebKitFormBoundaryx7Ff0Qe1xTZ3Ba0k";
// Spells the boundary out instead of using kBoundary, so the two must be changed together. Each
// delimiter line is "--" plus the boundary, hence six dashes where the boundary has four.
std::string BrowserBody(std::string_view file_content) {
  return "------WebKitFormBoundaryx7Ff0Qe1xTZ3Ba0k\r\n"
         "Content-Disposition: form-data; name=\"path\"\r\n"
         "\r\n"
         "/srv/media/in\r\n"
         "------WebKitFormBoundaryx7Ff0Qe1xTZ3Ba0k\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"re\\\"port.pdf\"\r\n"
         "Content-Type: application/pdf\r\n"
         "\r\n" +
         std::string(file_content) +
         "\r\n"
         "------WebKitFormBoundaryx7Ff0Qe1xTZ3Ba0k--\r\n";
}

// Feeds `body` in pieces of `piece` bytes.
base::Error FeedAll(MultipartReader& r, std::string_view body, size_t piece, Recorder& rec) {
  // The piece size must not be zero or the loop would never advance. substr shortens the last
  // piece to what is left. An empty body skips the loop, so only Finish can report it, and an
  // error from Feed returns before Finish is called.
  for (size_t at = 0; at < body.size(); at += piece) {
    if (auto err = r.Feed(body.substr(at, piece), rec)) return err;
  }
  return r.Finish();
}

TEST(Multipart, ReadsABrowserFormInPiecesOfAnySize) {
  // File content with everything that looks like a delimiter but is not.
  std::string content =
      "%PDF\r\n--" + kBoundary.substr(0, 20) + std::string("\r\n------WebKit\r\n\0\xff end", 22);
  // The length 22 given above keeps the text after the NUL byte, which a plain literal would lose.
  // The long run makes the content larger than the 4096-byte pieces too.
  content += std::string(100000, 'z');
  std::string body = BrowserBody(content);
  // The full delimiter, line break and dashes included, is 4 + 38 = 42 bytes, so pieces of 41 can
  // never hold a whole one, and pieces of 1 split it at every position.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{41}, size_t{4096}, body.size()}) {
    MultipartReader r(kBoundary);
    Recorder rec;
    ASSERT_FALSE(FeedAll(r, body, piece, rec)) << piece;
    ASSERT_EQ(rec.parts.size(), 2u) << piece;
    EXPECT_EQ(rec.parts[0].name, "path");
    EXPECT_FALSE(rec.parts[0].filename);
    EXPECT_EQ(rec.parts[0].data, "/srv/media/in");
    EXPECT_EQ(rec.parts[1].name, "file");
    // The body carries the quote as a backslash and a quote, and the reader must drop the
    // backslash.
    EXPECT_EQ(rec.parts[1].filename, "re\"port.pdf");
    EXPECT_EQ(rec.parts[1].content_type, "application/pdf");
    EXPECT_EQ(rec.parts[1].data, content) << piece;
    EXPECT_TRUE(rec.parts[0].ended && rec.parts[1].ended);
  }
}

TEST(Multipart, EdgeFramings) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> data;  // per part
  } cases[] = {
      {"preamble, padding after the delimiter, epilogue",
       "ignored preamble\r\n--b  \r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--b--"
       "\r\nepilogue",
       {"1"}},
      {"empty file part and empty value",
       "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"path\"\r\n\r\n\r\n--b--",
       {"", ""}},
      {"no line break after the closing delimiter",
       "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--b--",
       {"v"}},
  };
  for (const auto& c : cases) {
    MultipartReader r("b");
    Recorder rec;
    // Pieces of 3 are shorter than the 5-byte delimiter "\r\n--b", so these framings are also read
    // across piece borders.
    ASSERT_FALSE(FeedAll(r, c.body, 3, rec)) << c.name;
    ASSERT_EQ(rec.parts.size(), c.data.size()) << c.name;
    for (size_t i = 0; i < c.data.size(); i++) EXPECT_EQ(rec.parts[i].data, c.data[i]) << c.name;
  }
}

TEST(Multipart, MalformedForms) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"cut short", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nhalf",
       "multipart: unexpected end of form"},
      {"empty", "", "multipart: unexpected end of form"},
      {"no disposition", "--b\r\nContent-Type: text/plain\r\n\r\nv\r\n--b--",
       "multipart: part has no Content-Disposition"},
      {"not form-data", "--b\r\nContent-Disposition: attachment\r\n\r\nv\r\n--b--",
       "multipart: part is not form-data"},
      {"unclosed quote", "--b\r\nContent-Disposition: form-data; name=\"x\r\n\r\nv\r\n--b--",
       "multipart: malformed Content-Disposition"},
      {"junk after a delimiter", "--bjunk\r\n", "multipart: malformed delimiter"},
      {"endless header", "--b\r\nX-A: " + std::string(20000, 'a'),
       "multipart: part header too large"},
  };
  // The endless header never reaches a line end, so its size limit has to act during Feed;
  // otherwise Finish would report an unexpected end instead.
  for (const auto& c : cases) {
    MultipartReader r("b");
    Recorder rec;
    EXPECT_EQ(FeedAll(r, c.body, 5, rec).Text(), c.want) << c.name;
  }
}

TEST(Multipart, BoundaryOfTheContentType) {
  struct Case {
    std::string type, boundary, err;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryAbc", "----WebKitFormBoundaryAbc", ""},
      {"Multipart/Form-Data; charset=utf-8; boundary=\"a b\"", "a b", ""},
      {"application/json", "", "content type is not multipart/form-data"},
      {"", "", "content type is not multipart/form-data"},
      {"multipart/form-data", "", "multipart boundary is missing"},
      {"multipart/form-data; boundary=", "", "multipart boundary is missing"},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), "", "invalid multipart boundary"},
  };
  // The type matches in any letter case and a quoted boundary loses its quotes. An empty boundary
  // counts as missing, and 71 characters is one more than the standard's limit of 70.
  for (const auto& c : cases) {
    auto [b, err] = MultipartReader::Boundary(c.type);
    EXPECT_EQ(err.Text(), c.err) << c.type;
    EXPECT_EQ(b, c.boundary) << c.type;
  }
}

}  // namespace
}  // namespace transport
