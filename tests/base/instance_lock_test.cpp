// The lock one instance holds on its configuration: a second taker is
// refused while the first holds it, by the text the service exits with,
// and takes it once the first is gone; the file is kept as it is.
#include "base/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace base
