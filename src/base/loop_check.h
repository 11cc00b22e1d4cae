// The check that an entry runs on the thread of its loop. FFV_LOOP_ONLY at
// the top of every entry that only the thread of `loop` may run: in the
// debug builds (the test builds) a call from any other thread stops the
// program with "loop only" and the entry's name; compiled out where NDEBUG
// is defined (the release build). Safe from any thread (it only looks).
#pragma once

namespace boost::asio {
class io_context;
}

namespace base {

// Whether the calling thread is the one running `loop` now.
bool OnLoop(boost::asio::io_context& loop);
// Stops the program with a message naming `where` unless the calling
// thread runs `loop`: what FFV_LOOP_ONLY checks.
void CheckOnLoop(boost::asio::io_context& loop, const char* where);

}  // namespace base

#ifdef NDEBUG
#define FFV_LOOP_ONLY(loop) ((void)0)
#else
#define FFV_LOOP_ONLY(loop) ::base::CheckOnLoop((loop), __func__)
#endif
