# Records the source revision and its commit time for the version texts. The
# record is written again at every build (the file is rewritten only when it
# changes), so an executable names the commit it was built from, not the one
# its build tree was configured at. A source without git (or outside a
# checkout) records no revision, and the texts say so.
find_package(Git QUIET)
set(FFV_BUILD_INFO_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/build_info.cpp)
set(_ffv_build_info_args
  -DFFV_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
  -DFFV_OUTPUT=${FFV_BUILD_INFO_SOURCE}
  -DFFV_GIT=${GIT_EXECUTABLE}
  -P ${CMAKE_CURRENT_LIST_DIR}/BuildInfoWrite.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} ${_ffv_build_info_args})
add_custom_target(ffv_build_info
  COMMAND ${CMAKE_COMMAND} ${_ffv_build_info_args}
  BYPRODUCTS ${FFV_BUILD_INFO_SOURCE}
  COMMENT "Recording the source revision"
  VERBATIM)
# Compiled on its own, outside the unity batches: a new commit recompiles
# this one small file, not the sources that would share its batch.
set_source_files_properties(${FFV_BUILD_INFO_SOURCE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
