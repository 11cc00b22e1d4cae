# Records the source revision and its commit time for the version text. A
# checkout without git (or outside one) records none, and the texts say so.
find_package(Git QUIET)
set(FFV_VCS_REVISION "")
set(FFV_VCS_TIME "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%H%n%cI
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    OUTPUT_VARIABLE _ffv_git OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _ffv_git_rc ERROR_QUIET)
  if(_ffv_git_rc EQUAL 0 AND _ffv_git)
    string(REPLACE "\n" ";" _ffv_git_lines "${_ffv_git}")
    list(GET _ffv_git_lines 0 FFV_VCS_REVISION)
    list(GET _ffv_git_lines 1 FFV_VCS_TIME)
  endif()
endif()
set(FFV_BUILD_INFO_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/build_info.cpp)
file(CONFIGURE OUTPUT ${FFV_BUILD_INFO_SOURCE} CONTENT
"// Generated at configure time.
#include \"help/build_info.h\"
namespace help {
const char* BuildRevision() { return \"@FFV_VCS_REVISION@\"; }
const char* BuildTime() { return \"@FFV_VCS_TIME@\"; }
}  // namespace help
" @ONLY)
