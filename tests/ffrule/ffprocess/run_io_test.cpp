#include "ffrule/ffprocess/run_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>

#include "ffrule/ffprocess/child.h"

namespace ffrule::ffprocess {
namespace {

bool Open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A descriptor the loop refuses to watch ends the start with an error, not
// an exception out of the loop, and leaves neither the child nor any of its
// descriptors behind.
TEST(RunIOTest, ARefusedDescriptorEndsTheStartCleanly) {
  struct Case {
    const char* name;
    int SpawnedChild::*refused;
  } cases[] = {{"stdout", &SpawnedChild::out_fd}, {"stderr", &SpawnedChild::err_fd}};
  boost::asio::io_context loop;
  for (const Case& c : cases) {
    auto [child, err] = Spawn("/bin/sleep", {"sleep", "30"});
    ASSERT_FALSE(err) << err.Text();
    // A number no descriptor has: the loop cannot watch it.
    int real = child.*c.refused;
    int gone = ::dup(real);
    ::close(gone);
    child.*c.refused = gone;

    auto [run, rerr] = RunIO::Make(loop, child, nullptr, nullptr);
    EXPECT_FALSE(run) << c.name;
    EXPECT_TRUE(rerr.Text().starts_with("error on start cmd process: ")) << rerr.Text();
    // Killed and reaped: its pid is free.
    EXPECT_TRUE(::kill(child.pid, 0) != 0 && errno == ESRCH) << c.name;
    for (int fd : {child.out_fd, child.err_fd, child.pidfd}) {
      if (fd != gone) {
        EXPECT_FALSE(Open(fd)) << c.name << " left fd " << fd;
      }
    }
    ::close(real);
  }
}

}  // namespace
}  // namespace ffrule::ffprocess
