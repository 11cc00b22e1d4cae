// The lock one instance holds on its configuration: a second taker is
// refused while the first holds it, by the text the service exits with,
// and takes it once the first is gone; the file is kept as it is.
#include "base/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testutil/other_user.h"
#include "testutil/slurp.h"

namespace base {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLockTest, OneHolderAtATime) {
  fs::path dir = fs::temp_directory_path() / ("ffv_lock." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "config.json.lock").string();

  auto [first, err] = InstanceLock::Take(path);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(first);
  // Another taker, in this process or another, is refused at once.
  auto [second, serr] = InstanceLock::Take(path);
  EXPECT_FALSE(second);
  EXPECT_EQ(serr.Text(), "another instance is running: " + path);
  pid_t other = ::fork();
  if (other == 0) {
    auto [lock, e] = InstanceLock::Take(path);
    ::_exit(!lock && e.Text() == "another instance is running: " + path ? 0 : 1);
  }
  int status = -1;
  ::waitpid(other, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Released with its holder; an existing file is taken as it is.
  first.reset();
  std::ofstream(path) << "kept";
  auto [again, aerr] = InstanceLock::Take(path);
  EXPECT_FALSE(aerr);
  EXPECT_TRUE(again);
  EXPECT_EQ(testutil::Slurp(path), "kept");

  // A file that cannot be made is a plain error.
  auto [none, nerr] = InstanceLock::Take((dir / "missing" / "x.lock").string());
  EXPECT_FALSE(none);
  EXPECT_EQ(nerr.Text(),
            "lock " + (dir / "missing" / "x.lock").string() + ": no such file or directory");
  again.reset();
  fs::remove_all(dir);
}

fs::perms Mode(const std::string& path) { return fs::status(path).permissions() & fs::perms::mask; }

// Whoever can open the lock file can hold it, so it is the service's alone:
// made 0600, one readable by others tightened, one that another user owns
// or may write refused with a start-up error, and the file stays as it was.
TEST(InstanceLockTest, TheFileIsTheOwnersAlone) {
  fs::path dir = fs::temp_directory_path() / ("ffv_lock_mode." + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  const std::string path = (dir / "config.json.lock").string();
  const mode_t umask_was = ::umask(0);
  struct Case {
    const char* name;
    int mode;  // -1: no file before
    bool other_owner;
    const char* refusal;  // nullptr: taken, and then 0600
  } cases[] = {
      {"new", -1, false, nullptr},
      {"readable by others", 0644, false, nullptr},
      {"group-writable", 0664, false, "writable by other users"},
      {"writable by anyone", 0666, false, "writable by other users"},
      {"another user's", 0600, true, "owned by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a file away
    if (c.mode >= 0) {
      std::ofstream(path) << "kept";
      fs::permissions(path, fs::perms(c.mode));
      if (c.other_owner) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
    }
    auto [lock, err] = InstanceLock::Take(path);
    if (c.refusal) {
      EXPECT_FALSE(lock);
      EXPECT_EQ(err.Text(), "lock " + path + ": " + c.refusal);
      EXPECT_EQ(Mode(path), fs::perms(c.mode));
    } else {
      ASSERT_TRUE(lock) << err.Text();
      EXPECT_EQ(Mode(path), fs::perms(0600));
      // Another local user can neither open the file nor so hold the lock.
      if (::geteuid() == 0) {
        EXPECT_FALSE(testutil::NobodyCanOpen(path));
      }
    }
    if (c.mode >= 0) {
      EXPECT_EQ(testutil::Slurp(path), "kept");
    }
  }
  ::umask(umask_was);
  fs::remove_all(dir);
  if (::geteuid() != 0) GTEST_SKIP() << "the other user's cases need root";
}

}  // namespace
}  // namespace base
