// The UI build compiled into the executable: the table holds every file of
// the build's output folder, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "testutil/slurp.h"
#include "ui/ui.h"

namespace ui {
namespace {

namespace fs = std::filesystem;
using testutil::Slurp;

const fs::path kOutput = fs::path(FFV_SOURCE_DIR) / "web/.output/public";

TEST(UiEmbedded, TableIsTheBuildTree) {
  if (!fs::is_directory(kOutput)) {
    EXPECT_TRUE(embedded::Files().empty());
    GTEST_SKIP() << "web UI not built";
  }
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(kOutput)) {
    if (e.is_regular_file()) on_disk.insert(fs::relative(e.path(), kOutput).generic_string());
  }
  std::set<std::string> embedded;
  for (const base::EmbeddedFile& f : embedded::Files()) {
    embedded.insert(std::string(f.path));
    EXPECT_EQ(f.data, Slurp(kOutput / std::string(f.path))) << f.path;
  }
  EXPECT_EQ(embedded, on_disk);

  // What the service needs of a build: the shells and the icon.
  for (const char* path : {"index.html", "200.html", "404.html", "favicon.ico", "login/index.html",
                           "streams/index.html", "dashboard/index.html", "settings/index.html"}) {
    EXPECT_TRUE(embedded.contains(path)) << path;
  }
  const UiResponse root = Handler("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<div id=\"app\"></div>"), std::string_view::npos);
  EXPECT_EQ(Handler("/process/7").body, root.body);
}

}  // namespace
}  // namespace ui
