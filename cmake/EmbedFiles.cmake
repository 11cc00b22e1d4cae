# ffv_embed_files(target NAMESPACE ns BASE dir FILES f...): a static library
# with a table from each file's path (relative to BASE) to its bytes, through
#   std::span<const EmbeddedFile> ns::Files();
# The bytes are written as a generated source by a small CMake script at build
# time, so changing a file rebuilds only that table.
set(FFV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)
function(ffv_embed_files target)
  cmake_parse_arguments(E "" "NAMESPACE;BASE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
  set(abs_files "")
  foreach(f IN LISTS E_FILES)
    list(APPEND abs_files ${E_BASE}/${f})
  endforeach()
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${E_NAMESPACE} -DBASE=${E_BASE}
            "-DFILES=${files_arg}" -P ${FFV_EMBED_SCRIPT}
    DEPENDS ${abs_files} ${FFV_EMBED_SCRIPT}
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
endfunction()
