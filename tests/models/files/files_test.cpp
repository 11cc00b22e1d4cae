#include "models/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "testutil/eventually.h"
#include "testutil/service_env.h"
#include "testutil/slurp.h"

namespace models::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Slurp;

// The pool the areas of these tests run their work on, as the runtime's
// file pool would.
boost::asio::thread_pool& Pool() {
  static boost::asio::thread_pool pool{2};
  return pool;
}

void Put(const std::string& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Temporary files an upload left in a folder.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".upload-")) out.push_back(n);
  }
  return out;
}

// A scratch tree: <dir>/media (the working directory) with a sibling
// <dir>/media2 and a folder <dir>/outside that links from inside lead to.
class FileAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() + "/media";
    fs::create_directories(root + "/in");
    fs::create_directories(tmp.path() + "/media2");
    fs::create_directories(tmp.path() + "/outside");
    Put(tmp.path() + "/outside/secret.txt", "secret");
    fs::create_directory_symlink(tmp.path() + "/outside", root + "/out");
    area.SetWorkingDirectory(root);
  }

  testutil::TempDir tmp{"ffv_files"};
  std::string root;
  FileArea area{Pool()};
};

constexpr std::string_view kOutside = "access denied: path is outside working directory";

TEST(FilePaths, CleanJoinAndBase) {
  struct Case {
    std::string_view in, clean, base;
  } cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"/srv//media/./a/", "/srv/media/a", "a"},
      {"/srv/media/a/../b", "/srv/media/b", "b"},
      {"/../etc", "/etc", "etc"},
      {"a/../../x.pdf", "../x.pdf", "x.pdf"},
      {"../x.pdf", "../x.pdf", "x.pdf"},
      {"..", "..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
  EXPECT_EQ(JoinPath("/srv/in", "report.pdf"), "/srv/in/report.pdf");
  EXPECT_EQ(JoinPath("/srv/in/", "../x"), "/srv/x");
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST_F(FileAreaTest, PathsAreJudgedByComponentsAfterLinks) {
  fs::create_directories(root + "/in/deep");
  fs::create_symlink(root + "/in", root + "/alias");  // a link that stays inside
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {root, true},
      {root + "/", true},
      {root + "/a/../in", true},
      {root + "/not/yet/there.txt", true},
      {root + "/alias/deep", true},
      {root + "/../etc", false},
      {root + "/..", false},
      {tmp.path() + "/media2", false},  // shares the prefix, not the folder
      {tmp.path() + "/media2/x", false},
      {"/etc/passwd", false},
      {root + "/out", false},  // a link leading out
      {root + "/out/secret.txt", false},
      {root + "/out/new/file.txt", false},
      {root + std::string("/in\0/../../outside", 18), false},
  };
  for (const auto& c : cases) {
    auto [real, err] = area.isPathAllowed(c.path);
    EXPECT_EQ(!err, c.allowed) << c.path << ": " << err.Text();
    if (!c.allowed && c.path.find('\0') == std::string::npos) {
      EXPECT_EQ(err.Text(), kOutside);
    }
  }
  // The operations get the resolved form.
  EXPECT_EQ(area.isPathAllowed(root + "/alias/deep").value, fs::canonical(root + "/in/deep"));
}

TEST_F(FileAreaTest, RelativePathsCountFromTheCurrentFolder) {
  auto cwd = fs::current_path();
  fs::current_path(root);
  EXPECT_FALSE(area.isPathAllowed("in").err);
  EXPECT_EQ(area.isPathAllowed("../media2").err.Text(), kOutside);
  fs::current_path(cwd);
}

TEST_F(FileAreaTest, AnEmptyOrRootWorkingDirectoryAllowsEverything) {
  for (std::string wd : {"", "/"}) {
    area.SetWorkingDirectory(wd);
    EXPECT_FALSE(area.isPathAllowed("/etc/passwd").err) << wd;
    EXPECT_FALSE(area.isPathAllowed(root + "/out/secret.txt").err) << wd;
  }
}

TEST_F(FileAreaTest, ListingShowsOneLevel) {
  Put(root + "/in/b.txt", "hello");
  Put(root + "/in/a.bin", "");
  fs::create_directories(root + "/in/sub/more");
  ::chmod((root + "/in/sub").c_str(), 0750);
  ::chmod((root + "/in/b.txt").c_str(), 0644);
  ::chmod((root + "/in/a.bin").c_str(), 0);
  fs::create_directory_symlink(tmp.path() + "/outside", root + "/in/link");
  ::chmod((root + "/in").c_str(), 0755);

  auto [f, err] = area.ReadFolder(root + "/in");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.id, "in");
  EXPECT_EQ(f.name, "in");
  EXPECT_EQ(f.path, root + "/in");
  ASSERT_TRUE(f.files && f.folders);
  ASSERT_EQ(f.files->size(), 3u);
  EXPECT_EQ((*f.files)[0].name, "a.bin");
  EXPECT_EQ((*f.files)[0].rules, "");
  EXPECT_EQ((*f.files)[1].name, "b.txt");
  EXPECT_EQ((*f.files)[1].size, 5);
  EXPECT_EQ((*f.files)[1].rules, "644");
  EXPECT_EQ((*f.files)[1].owner, getOwner(::getuid()));
  EXPECT_EQ((*f.files)[2].name, "link");  // listed as a file, not followed
  ASSERT_EQ(f.folders->size(), 1u);
  const Folder& sub = (*f.folders)[0];
  EXPECT_EQ(sub.name, "sub");
  EXPECT_EQ(sub.path, "");
  EXPECT_EQ(sub.rules, "750");
  EXPECT_FALSE(sub.files || sub.folders);

  // The JSON: keys in order, times in the local zone, null lists one level
  // down, [] for an empty listed folder.
  std::string json = base::ToJson(f);
  EXPECT_TRUE(std::regex_search(
      json,
      std::regex(
          R"(^\{"id":"in","name":"in","path":"[^"]+","created_at":"\d{4}-\d\d-\d\dT[^"]+","owner":"[^"]*","rules":"755","files":\[\{"id":"a.bin","name":"a.bin","size":0,"created_at":)")))
      << json;
  EXPECT_NE(json.find(R"("path":"","created_at")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("rules":"750","files":null,"folders":null})"), std::string::npos) << json;
  auto [empty, eerr] = area.ReadFolder(root + "/in/sub/more");
  ASSERT_FALSE(eerr);
  EXPECT_NE(base::ToJson(empty).find(R"("files":[],"folders":[]})"), std::string::npos);
}

TEST_F(FileAreaTest, TheCurrentFolderFollowsAllowedListingsOnly) {
  area.SetDirectory(root + "/in");
  EXPECT_EQ(area.ReadFolder("").value.path, root + "/in");

  // A missing path shows its nearest existing parent, which stays current.
  auto [near, nerr] = area.ReadFolder(root + "/x/y");
  ASSERT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(near.path, root);
  EXPECT_EQ(area.ReadFolder("").value.path, root);

  // A refused path never becomes the current folder.
  for (std::string bad : {tmp.path() + "/outside", root + "/out", tmp.path() + "/media2/x/y"}) {
    EXPECT_EQ(area.ReadFolder(bad).err.Text(), kOutside) << bad;
    EXPECT_EQ(area.CurrentFolder(), root) << bad;
  }
  EXPECT_EQ(area.ReadFolder("").value.path, root);

  // A file is no folder.
  Put(root + "/in/f.txt", "x");
  EXPECT_EQ(area.ReadFolder(root + "/in/f.txt").err.Text(), "invalid argument");
}

TEST_F(FileAreaTest, AFirstFolderOutsideTheAreaOpensTheArea) {
  // Unset: "files" beside the test program, outside this scratch area.
  // Set: a configured folder outside it, and one that leads out by a link.
  for (std::string first : {std::string(), tmp.path() + "/outside", root + "/out"}) {
    FileArea fresh(Pool());
    fresh.SetWorkingDirectory(root);
    fresh.SetDirectory(first);
    auto [f, err] = fresh.ReadFolder("");
    ASSERT_FALSE(err) << first << ": " << err.Text();
    EXPECT_EQ(f.path, root) << first;
    EXPECT_EQ(fresh.CurrentFolder(), root) << first;
    // A path asked for by name is still refused.
    EXPECT_EQ(fresh.ReadFolder(tmp.path() + "/outside").err.Text(), kOutside) << first;
    EXPECT_EQ(fresh.ReadFolder("").value.path, root) << first;
  }
}

TEST_F(FileAreaTest, TheWalkUpStopsAtTheWorkingDirectory) {
  area.SetWorkingDirectory(root + "/gone");
  EXPECT_EQ(area.ReadFolder(root + "/gone/a/b").err.Text(), kOutside);
}

TEST_F(FileAreaTest, CreateFolderMakesParentsAndRefusesEscapes) {
  EXPECT_FALSE(area.CreateFolder("c/d", root + "/a/b"));
  EXPECT_TRUE(fs::is_directory(root + "/a/b/c/d"));
  EXPECT_EQ(area.CurrentFolder(), root + "/a/b/c/d");
  EXPECT_FALSE(area.CreateFolder("d", root + "/a/b/c"));  // exists: no error

  for (auto [name, path] : std::vector<std::pair<std::string, std::string>>{
           {"../../escape", root},
           {"x", root + "/out"},
           {"media2", tmp.path()},
       }) {
    EXPECT_EQ(area.CreateFolder(name, path).Text(), kOutside) << name;
    EXPECT_EQ(area.CurrentFolder(), root + "/a/b/c/d") << name;
  }
  EXPECT_FALSE(fs::exists(tmp.path() + "/escape"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/outside/x"));

  Put(root + "/file", "x");
  base::Error err = area.CreateFolder("sub", root + "/file");
  EXPECT_NE(err.Text().find("Not a directory"), std::string::npos) << err.Text();
}

TEST_F(FileAreaTest, UploadsReplaceTheTargetOnlyWhenComplete) {
  std::string target = root + "/new/dir/report.pdf";
  EXPECT_FALSE(UploadFile(area, target, "first"));
  EXPECT_EQ(Slurp(target), "first");

  auto [up, err] = Upload::Begin(area, target);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(up->Write("second, "));
  ASSERT_FALSE(up->Write("longer"));
  EXPECT_EQ(Slurp(target), "first");  // the old file until the new one is whole
  // Nothing of it has a name yet, so a crash now would leave nothing behind.
  EXPECT_EQ(up->TempPath(), "");
  EXPECT_TRUE(Leftovers(root + "/new/dir").empty());
  ASSERT_FALSE(up->Commit());
  EXPECT_EQ(Slurp(target), "second, longer");
  EXPECT_TRUE(Leftovers(root + "/new/dir").empty());

  // An upload given up leaves the old file and nothing else.
  {
    auto [abandoned, aerr] = Upload::Begin(area, target);
    ASSERT_FALSE(aerr);
    ASSERT_FALSE(abandoned->Write("partial"));
  }
  EXPECT_EQ(Slurp(target), "second, longer");
  EXPECT_TRUE(Leftovers(root + "/new/dir").empty());
}

TEST_F(FileAreaTest, AnUploadReplacesALinkInsteadOfWritingThroughIt) {
  Put(root + "/in/real.txt", "keep");
  fs::create_symlink(root + "/in/real.txt", root + "/in/alias.txt");
  ASSERT_FALSE(UploadFile(area, root + "/in/alias.txt", "new"));
  EXPECT_FALSE(fs::is_symlink(root + "/in/alias.txt"));
  EXPECT_EQ(Slurp(root + "/in/alias.txt"), "new");
  EXPECT_EQ(Slurp(root + "/in/real.txt"), "keep");
  // A dangling link that points out is replaced too, never followed.
  fs::create_symlink(tmp.path() + "/outside/planted.txt", root + "/in/trap.txt");
  ASSERT_FALSE(UploadFile(area, root + "/in/trap.txt", "x"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/outside/planted.txt"));
  // So is one to a file outside, which stays as it was.
  fs::create_symlink(tmp.path() + "/outside/secret.txt", root + "/in/leak.txt");
  ASSERT_FALSE(UploadFile(area, root + "/in/leak.txt", "mine"));
  EXPECT_EQ(Slurp(tmp.path() + "/outside/secret.txt"), "secret");
  EXPECT_EQ(Slurp(root + "/in/leak.txt"), "mine");
}

TEST_F(FileAreaTest, UploadsThatCannotBeStored) {
  fs::create_directories(root + "/in/folder");
  Put(root + "/in/plain", "x");
  struct Case {
    std::string target, want_prefix;
  } cases[] = {
      {root + "/out/x.txt", std::string(kOutside)},
      {tmp.path() + "/media2/x.txt", std::string(kOutside)},
      {root + "/in/folder", "failed to create file: "},
      {root + "/in/plain/x.txt", "failed to create directory: "},
  };
  for (const auto& c : cases) {
    base::Error err = UploadFile(area, c.target, "data");
    EXPECT_TRUE(err.Text().starts_with(c.want_prefix)) << c.target << ": " << err.Text();
  }
  EXPECT_FALSE(fs::exists(tmp.path() + "/outside/x.txt"));
  EXPECT_TRUE(Leftovers(root + "/in").empty());
}

// As the O_TMPFILE open fails on a file system without unnamed files, and
// as it fails where the folder may not be written.
int NoUnnamedFiles(const char*) {
  errno = EOPNOTSUPP;
  return -1;
}
int NotWritable(const char*) {
  errno = EACCES;
  return -1;
}

TEST_F(FileAreaTest, WithoutUnnamedFilesAnUploadStillLandsWholeAndLeavesNothing) {
  FileArea named(Pool(), NoUnnamedFiles);
  named.SetWorkingDirectory(root);
  std::string target = root + "/in/clip.ts";
  Put(target, "old");
  auto [up, err] = Upload::Begin(named, target);
  ASSERT_FALSE(err) << err.Text();
  // Of the one form the start-up removes.
  EXPECT_TRUE(
      std::regex_match(BaseName(up->TempPath()), std::regex(R"(\.upload-[a-zA-Z0-9]{12}\.tmp)")))
      << up->TempPath();
  ASSERT_FALSE(up->Write("new "));
  ASSERT_FALSE(up->Write("content"));
  EXPECT_EQ(Slurp(target), "old");
  ASSERT_FALSE(up->Commit());
  EXPECT_EQ(Slurp(target), "new content");
  EXPECT_TRUE(Leftovers(root + "/in").empty());
  // Given up, it takes its named file with it.
  auto [abandoned, aerr] = Upload::Begin(named, target);
  ASSERT_FALSE(aerr);
  std::string named_tmp = abandoned->TempPath();
  EXPECT_TRUE(fs::exists(named_tmp));
  abandoned.reset();
  EXPECT_FALSE(fs::exists(named_tmp));
  EXPECT_EQ(Slurp(target), "new content");

  // Any other refusal is the answer: no named file where no unnamed one
  // could be made for another cause.
  FileArea refusing(Pool(), NotWritable);
  refusing.SetWorkingDirectory(root);
  EXPECT_EQ(UploadFile(refusing, target, "x").Text(),
            "failed to create file: open " + target + ": Permission denied");
  EXPECT_TRUE(Leftovers(root + "/in").empty());
  EXPECT_EQ(Slurp(target), "new content");
}

TEST_F(FileAreaTest, TheUploadTemporariesACrashLeftAreRemovedAndNothingElse) {
  FileArea named(Pool(), NoUnnamedFiles);
  named.SetWorkingDirectory(root);
  const std::string stale[] = {root + "/.upload-AbCdEf012345.tmp",
                               root + "/in/a/b/c/.upload-zzzzzzzzzzzz.tmp"};
  const std::string kept[] = {
      root + "/.upload-short.tmp",
      root + "/upload-xxxxxxxxxxxx.tmp",
      root + "/.upload-xxxxxxxxxxxx.tmp.part",
      root + "/.upload-xxxxxxxxxx-x.tmp",
      // A folder of the name, with what is in it.
      root + "/in/.upload-XXXXXXXXXXXX.tmp/inner.txt",
      // Outside, reached only through the link "out" or not at all.
      tmp.path() + "/outside/.upload-OUTSIDE00000.tmp",
      tmp.path() + "/media2/.upload-SIBLING00000.tmp",
  };
  for (const auto& p : stale) {
    fs::create_directories(fs::path(p).parent_path());
    Put(p, "partial");
  }
  for (const auto& p : kept) {
    fs::create_directories(fs::path(p).parent_path());
    Put(p, "keep");
  }
  // A link of the name to a file of the name outside.
  std::string link = root + "/in/.upload-LINKLINKLINK.tmp";
  fs::create_symlink(tmp.path() + "/outside/.upload-OUTSIDE00000.tmp", link);

  EXPECT_EQ(named.RemoveStaleUploads(), 2u);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_EQ(Slurp(p), "keep") << p;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(named.RemoveStaleUploads(), 0u);
}

// The file system that the unnamed open below refuses, by its top; every
// other folder gets the real open.
std::string refused_top;
int RefusedOnOneFileSystem(const char* dir) {
  if (dir == refused_top) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

TEST(StaleUploads, EachFileSystemMountedInTheAreaIsJudgedByItself) {
  // /dev/shm: a file system of its own, mounted inside one of the kernel's.
  struct stat shm {
  }, dev{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat("/dev", &dev) != 0 || shm.st_dev == dev.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable /dev/shm of its own";
  }
  std::string tmpl = "/dev/shm/ffv_stale.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string stale = tmpl + "/deep/.upload-AbCdEf012345.tmp";
  fs::create_directories(tmpl + "/deep");
  Put(stale, "partial");
  refused_top = "/dev/shm";
  FileArea area(Pool(), RefusedOnOneFileSystem);
  area.SetWorkingDirectory("/dev");
  EXPECT_EQ(area.RemoveStaleUploads(), 1u);
  EXPECT_FALSE(fs::exists(stale));
  fs::remove_all(tmpl);
}

TEST_F(FileAreaTest, AFileSystemWithUnnamedFilesIsNotSearched) {
  int probe = ::open(root.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe < 0) GTEST_SKIP() << "the temporary folder's file system has no unnamed files";
  ::close(probe);
  // No upload there was ever named, so the whole area is not walked for
  // one (with a working directory of "/" that would be the whole disk).
  Put(root + "/.upload-AbCdEf012345.tmp", "not ours");
  EXPECT_EQ(area.RemoveStaleUploads(), 0u);
  EXPECT_TRUE(fs::exists(root + "/.upload-AbCdEf012345.tmp"));
}

TEST_F(FileAreaTest, DownloadsOpenFilesOnly) {
  Put(root + "/in/a.txt", "12345");
  auto [f, err] = area.DownloadFile(root + "/in/a.txt");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f->Size(), 5u);
  struct stat st {};
  ::stat((root + "/in/a.txt").c_str(), &st);
  EXPECT_EQ(f->ModifiedUnix(), st.st_mtim.tv_sec);
  EXPECT_EQ(area.DownloadFile(root + "/out/secret.txt").err.Text(), kOutside);
  EXPECT_NE(area.DownloadFile(root + "/in").err.Text().find("Is a directory"), std::string::npos);
  EXPECT_NE(area.DownloadFile(root + "/in/none").err.Text().find("No such file"),
            std::string::npos);
}

TEST(WorkingDirectory, Validate) {
  testutil::TempDir tmp;
  Put(tmp.path() + "/file", "x");
  EXPECT_FALSE(ValidateWorkingDirectory(""));
  EXPECT_FALSE(ValidateWorkingDirectory("/"));
  EXPECT_FALSE(ValidateWorkingDirectory(tmp.path()));
  EXPECT_TRUE(ValidateWorkingDirectory(tmp.path() + "/file"));
  EXPECT_TRUE(ValidateWorkingDirectory(tmp.path() + "/none"));
}

TEST(TmpTokens, AreTwelveCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  std::regex shape("^[a-zA-Z0-9]{12}$");
  for (int i = 0; i < 200; i++) {
    std::string t = generateRandomToken(kTokenLength);
    EXPECT_TRUE(std::regex_match(t, shape)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

class TmpLinksTest : public FileAreaTest {};

TEST_F(TmpLinksTest, TokensServeRepeatedlyUntilTheyExpire) {
  Put(root + "/in/a.txt", "x");
  TmpLinks links({.lifetime = 300ms, .sweep = 1h});
  auto [token, err] = links.GenerateTmpToken(area, root + "/in/a.txt");
  ASSERT_FALSE(err) << err.Text();
  for (int i = 0; i < 3; i++) EXPECT_EQ(links.CheckToken(token).value, root + "/in/a.txt");
  EXPECT_EQ(links.CheckToken("nope").err.Text(), "token not found");
  // The first use after the expiry says so and removes the token.
  std::string first;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        first = links.CheckToken(token).err.Text();
        return !first.empty();
      },
      10s));
  EXPECT_EQ(first, "token expired");
  EXPECT_EQ(links.CheckToken(token).err.Text(), "token not found");
}

TEST_F(TmpLinksTest, NoTokenForAFolderAMissingFileOrAPathOutside) {
  TmpLinks links;
  struct Case {
    std::string path, want;
  } cases[] = {
      {root + "/in", "failed to open file: open " + root + "/in: Is a directory"},
      {root + "/in/none",
       "failed to open file: open " + root + "/in/none: No such file or directory"},
      {root + "/out/secret.txt", std::string(kOutside)},
  };
  for (const auto& c : cases) EXPECT_EQ(links.GenerateTmpToken(area, c.path).err.Text(), c.want);
  EXPECT_EQ(links.Count(), 0u);
}

// A FIFO opened for reading waits for a writer; `call` must come back at
// once. Should it not, a writer frees it after a while so the test ends.
template <typename F>
auto WithoutBlocking(const std::string& fifo, F call) {
  auto answer = std::async(std::launch::async, call);
  if (answer.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on " << fifo;
    while (answer.wait_for(10ms) != std::future_status::ready) {
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
  }
  return answer.get();
}

TEST_F(TmpLinksTest, OnlyRegularFilesAreOpenedOrOverwritten) {
  std::string fifo = root + "/in/p0";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string sock = root + "/in/s0";
  int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sock.data(), sock.size());
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  FileArea everything(Pool());  // the working directory "/": devices are reachable
  TmpLinks links;
  struct Case {
    FileArea* area;
    std::string path;
  } cases[] = {{&area, fifo}, {&area, sock}, {&everything, "/dev/null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string want = "open " + c.path + ": not a regular file";
    EXPECT_EQ(
        WithoutBlocking(fifo, [&] { return links.GenerateTmpToken(*c.area, c.path); }).err.Text(),
        "failed to open file: " + want);
    EXPECT_EQ(WithoutBlocking(fifo, [&] { return c.area->DownloadFile(c.path); }).err.Text(), want);
    if (c.path.starts_with(root)) {
      EXPECT_EQ(UploadFile(*c.area, c.path, "data").Text(), "failed to create file: " + want);
    }
  }
  EXPECT_EQ(links.Count(), 0u);
  // Left as they were.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_socket(sock));
  EXPECT_TRUE(Leftovers(root + "/in").empty());
  ::close(sfd);
}

TEST_F(TmpLinksTest, TheSweepRemovesExpiredTokens) {
  TmpLinks links({.lifetime = 50ms, .sweep = 20ms});
  std::string old = links.addLink("/a");
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto ctx = base::Context::Make();
  links.InitTmpLinks(io, ctx);
  EXPECT_TRUE(testutil::Eventually([&] { return links.Count() == 0; }, 10s));
  // Swept, not merely expired.
  EXPECT_EQ(links.CheckToken(old).err.Text(), "token not found");
  ctx->Cancel();
  guard.reset();
  loop.join();
}

}  // namespace
}  // namespace models::files
