# ffv_embed_tree(target NAMESPACE ns ROOT dir): a static library holding every
# file under ROOT as a table from its path (relative to ROOT, "/"-separated)
# to its bytes, through
#   std::span<const base::EmbeddedFile> ns::Files();
# The bytes are pulled in by the assembler's .incbin, so the generated source
# stays small and compiles fast whatever the files' sizes. The file list is
# globbed at configure time (re-checked at every build), and each file is a
# dependency of the generated object. A missing ROOT gives an empty table.
function(ffv_embed_tree target)
  cmake_parse_arguments(E "" "NAMESPACE;ROOT" "" ${ARGN})
  # Globbed even when ROOT is missing, so that its later creation is noticed.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${E_ROOT} ${E_ROOT}/*)
  list(SORT files)
  string(MAKE_C_IDENTIFIER "ffv_embed_${target}" sym)

  set(asm "")
  set(decls "")
  set(table "")
  set(deps "")
  set(i 0)
  foreach(f IN LISTS files)
    set(abs ${E_ROOT}/${f})
    list(APPEND deps ${abs})
    # Escape for an assembler string inside a C++ string literal, and for a
    # C++ string literal.
    string(REPLACE "\\" "\\\\" asm_path "${abs}")
    string(REPLACE "\"" "\\\"" asm_path "${asm_path}")
    string(REPLACE "\\" "\\\\" asm_path "${asm_path}")
    string(REPLACE "\"" "\\\"" asm_path "${asm_path}")
    string(REPLACE "\\" "\\\\" cxx_path "${f}")
    string(REPLACE "\"" "\\\"" cxx_path "${cxx_path}")
    set(s ${sym}_${i})
    string(APPEND asm
      "    \".globl ${s}\\n.hidden ${s}\\n.globl ${s}_size\\n.hidden ${s}_size\\n\"\n"
      "    \".balign 16\\n${s}:\\n.incbin \\\"${asm_path}\\\"\\n${s}_end:\\n.byte 0\\n\"\n"
      "    \".balign 8\\n${s}_size:\\n.quad ${s}_end - ${s}\\n\"\n")
    string(APPEND decls
      "extern \"C\" __attribute__((visibility(\"hidden\"))) const char ${s}[];\n"
      "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint64_t ${s}_size;\n")
    string(APPEND table "      {\"${cxx_path}\", std::string_view(${s}, ${s}_size)},\n")
    math(EXPR i "${i} + 1")
  endforeach()

  set(src "// Generated at configure time; do not edit.\n#include <cstdint>\n#include \"base/embedded.h\"\n\n")
  if(i GREATER 0)
    string(APPEND src "asm(\".pushsection .rodata\\n\"\n${asm}    \".popsection\\n\");\n\n${decls}\n")
  endif()
  string(APPEND src "namespace ${E_NAMESPACE} {\n\nstd::span<const base::EmbeddedFile> Files() {\n")
  if(i GREATER 0)
    string(APPEND src "  static const base::EmbeddedFile files[] = {\n${table}  };\n  return files;\n")
  else()
    string(APPEND src "  return {};\n")
  endif()
  string(APPEND src "}\n\n}  // namespace ${E_NAMESPACE}\n")

  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
  file(WRITE ${out}.tmp "${src}")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.tmp)

  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${deps}")
endfunction()
