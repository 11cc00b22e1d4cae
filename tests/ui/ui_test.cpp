#include "ui/ui.h"

#include <gtest/gtest.h>

#include <vector>

namespace ui {
namespace {

// A small build tree: the root shell, one route folder with its own copy of
// the shell, an asset folder with a script, and a few files of other kinds.
const std::vector<base::EmbeddedFile> kTree = {
    {"index.html", "ROOT SHELL"},
    {"200.html", "ROOT SHELL"},
    {"streams/index.html", "STREAMS SHELL"},
    {"favicon.ico", "ICON"},
    {"_app/entry.js", "JS"},
    {"_app/entry.css", "CSS"},
    {"_app/builds/latest.json", "{}"},
    {"_app/data.bin", "BIN"},
    {"v1.2/readme.txt", "TXT"},
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

TEST(UiHandler, AnswersFileOrShell) {
  struct Case {
    std::string_view path;
    std::string_view body;
    std::string_view type;
  } cases[] = {
      {"/", "ROOT SHELL", kHtml},
      {"", "ROOT SHELL", kHtml},
      {"/streams", "STREAMS SHELL", kHtml},
      {"/streams/", "STREAMS SHELL", kHtml},
      {"//streams//", "STREAMS SHELL", kHtml},
      {"/./streams", "STREAMS SHELL", kHtml},
      {"/streams/index.html", "STREAMS SHELL", kHtml},
      {"/process/7", "ROOT SHELL", kHtml},  // no such folder
      {"/dashboard/", "ROOT SHELL", kHtml},
      {"/_app/entry.js", "JS", "text/javascript; charset=utf-8"},
      {"/_app/entry.css", "CSS", "text/css; charset=utf-8"},
      {"/_app/builds/latest.json", "{}", "application/json"},
      {"/favicon.ico", "ICON", "image/vnd.microsoft.icon"},
      {"/_app/data.bin", "BIN", ""},              // unknown extension: empty header
      {"/_app/missing.js", "ROOT SHELL", kHtml},  // script the build lacks
      {"/_app", "ROOT SHELL", kHtml},             // the asset folder has no index.html
      {"/_app/", "ROOT SHELL", kHtml},
      {"/v1.2", "ROOT SHELL", kHtml},  // a folder whose name has a "."
      {"/..", "ROOT SHELL", kHtml},    // cleans to the root folder
      {"/../../etc/passwd", "ROOT SHELL", kHtml},
      {"/../index.html", "ROOT SHELL", kHtml},
      {"/streams/../../_app/entry.js", "JS", "text/javascript; charset=utf-8"},
      {"/api/nothing", "ROOT SHELL", kHtml},
      {"/ws/nothing", "ROOT SHELL", kHtml},
  };
  for (const Case& c : cases) {
    const UiResponse r = Handler(kTree, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    ASSERT_TRUE(r.content_type.has_value()) << c.path;
    EXPECT_EQ(*r.content_type, c.type) << c.path;
  }
}

TEST(UiHandler, BodyIsTheStoredBytesWhole) {
  const std::string bytes("a\0b\xff", 4);
  const std::vector<base::EmbeddedFile> tree = {{"index.html", "S"}, {"x.ico", bytes}};
  const UiResponse r = Handler(tree, "/x.ico");
  EXPECT_EQ(r.body, bytes);
  EXPECT_EQ(r.body.data(), tree[1].data.data());  // served in place, not copied
}

TEST(UiHandler, NotFoundWhenTheShellIsMissing) {
  const std::vector<base::EmbeddedFile> no_shell = {{"_app/entry.js", "JS"}};
  for (const auto& tree :
       {std::span<const base::EmbeddedFile>(), std::span<const base::EmbeddedFile>(no_shell)}) {
    for (const std::string_view path : {"/", "/streams", "/x.js"}) {
      const UiResponse r = Handler(tree, path);
      EXPECT_EQ(r.status, 404) << path;
      EXPECT_TRUE(r.body.empty()) << path;
      EXPECT_FALSE(r.content_type.has_value()) << path;
    }
  }
  // A file the tree does hold is still served.
  EXPECT_EQ(Handler(no_shell, "/_app/entry.js").status, 200);
}

TEST(UiTryRead, ReportsMissingFilesAndFolders) {
  struct Case {
    std::string_view path;
    std::string_view err;
  } cases[] = {
      {"/nothing.js", "open web/.output/public/nothing.js: file does not exist"},
      {"/process/7", "open web/.output/public/process/7/index.html: file does not exist"},
      {"/v1.2", "path is dir"},
      {"/_app/builds/..", "path is dir"},
      {"/..", "path is dir"},
  };
  for (const Case& c : cases) {
    auto [res, err] = tryRead(kTree, c.path);
    EXPECT_EQ(err.Text(), c.err) << c.path;
    EXPECT_EQ(res.status, 0) << c.path;  // nothing written
  }
}

}  // namespace
}  // namespace ui
