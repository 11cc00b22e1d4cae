# Precompiled headers: most of a translation unit's compile time here is spent
# parsing the same library headers (Boost.JSON, Asio, Beast, fmt, GoogleTest,
# the standard library) again, so each target parses them once. A target's
# headers are the ones most of its files include; a file that needs none of
# them only pays for loading the precompiled image.
#
# FFV_PCH=OFF builds without them (to check that every file includes what it
# uses, or for a compiler that cannot precompile).
option(FFV_PCH "Precompile the heavy library headers of each target" ON)

set(FFV_PCH_COMMON
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <string> <string_view> <thread> <vector>
  <fmt/format.h> <boost/json.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/thread_pool.hpp>)
set(FFV_PCH_NET
  <boost/asio/co_spawn.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/redirect_error.hpp>
  <boost/asio/use_awaitable.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
  <boost/beast/websocket.hpp>)
set(FFV_PCH_TEST <gtest/gtest.h> <future> <regex> <set> <sstream>)

# ffv_pch(target [NET] [TEST]): the common headers, plus the networking ones
# (Asio's sockets and coroutines, Beast) and the test ones when asked.
function(ffv_pch target)
  if(NOT FFV_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "NET;TEST" "" "")
  set(headers ${FFV_PCH_COMMON})
  if(arg_NET)
    list(APPEND headers ${FFV_PCH_NET})
  endif()
  if(arg_TEST)
    list(APPEND headers ${FFV_PCH_TEST})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
