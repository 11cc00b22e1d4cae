/*
 * The loop's executor answers, so the check also fails before the loop runs, even on the thread
 * that will run it later.
 */
#include "base/loop_check.h"

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>

namespace base {

bool OnLoop(boost::asio::io_context& loop) { return loop.get_executor().running_in_this_thread(); }

void CheckOnLoop(boost::asio::io_context& loop, const char* where) {
  if (OnLoop(loop)) return;
  std::fprintf(stderr, "%s: loop only, called from another thread\n", where);
  std::abort();
}

}  // namespace base
