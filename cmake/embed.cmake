# orv_embed_files(TARGET <library> FUNCTION <name> BASE <folder> FILES <relative path>...)
#
# Makes a static library whose one function returns the files' contents, compiled in at build
# time as string literals, so nothing is read from disk at run time:
#
#   #include "embedded/<name>.hpp"
#   const std::map<std::string_view, std::string_view>& orv::embedded::<name>();
#
# keyed by each file's path relative to BASE. Editing a file regenerates and rebuilds only that
# library. Any kind of file may be embedded; contents are kept byte for byte.
#
# Script mode (run by the build rule above): cmake -DORV_EMBED_OUT_DIR=... -DORV_EMBED_FUNCTION=...
#   -DORV_EMBED_BASE=... -DORV_EMBED_FILES=a|b -P embed.cmake

set(ORV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(orv_embed_files)
  cmake_parse_arguments(E "" "TARGET;FUNCTION;BASE" "FILES" ${ARGN})
  if(NOT E_TARGET OR NOT E_FUNCTION OR NOT E_BASE OR NOT E_FILES)
    message(FATAL_ERROR "orv_embed_files needs TARGET, FUNCTION, BASE and FILES")
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embedded)
  set(deps)
  foreach(rel ${E_FILES})
    if(NOT EXISTS ${E_BASE}/${rel})
      message(FATAL_ERROR "file to embed is missing: ${E_BASE}/${rel}")
    endif()
    list(APPEND deps ${E_BASE}/${rel})
  endforeach()
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(
    OUTPUT ${out_dir}/${E_FUNCTION}.cpp
    BYPRODUCTS ${out_dir}/include/embedded/${E_FUNCTION}.hpp
    COMMAND ${CMAKE_COMMAND} -DORV_EMBED_OUT_DIR=${out_dir} -DORV_EMBED_FUNCTION=${E_FUNCTION}
            -DORV_EMBED_BASE=${E_BASE} "-DORV_EMBED_FILES=${files_arg}" -P ${ORV_EMBED_SCRIPT}
    DEPENDS ${deps} ${ORV_EMBED_SCRIPT}
    COMMENT "Embedding ${E_FUNCTION}"
    VERBATIM)
  add_library(${E_TARGET} STATIC ${out_dir}/${E_FUNCTION}.cpp)
  target_include_directories(${E_TARGET} PUBLIC ${out_dir}/include)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED ORV_EMBED_OUT_DIR)
  string(REPLACE "|" ";" files "${ORV_EMBED_FILES}")
  set(entries "")
  foreach(rel ${files})
    file(READ ${ORV_EMBED_BASE}/${rel} hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    # Every byte as a \x escape (the next escape's backslash ends it), 48 bytes a line.
    string(REPEAT "[0-9a-f]" 96 line_pattern)
    string(REGEX REPLACE "(${line_pattern})" "\\1\"\n     \"" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" body "${hex}")
    string(APPEND entries "      {\"${rel}\",\n       std::string_view(\"${body}\", ${size})},\n")
  endforeach()
  set(header "// Generated at build time; do not edit.\n#pragma once\n#include <map>\n#include <string_view>\n\nnamespace orv::embedded {\n\n// The embedded files by their path relative to the folder they were taken from.\nconst std::map<std::string_view, std::string_view>& ${ORV_EMBED_FUNCTION}();\n\n}  // namespace orv::embedded\n")
  set(source "// Generated at build time by cmake/embed.cmake; do not edit.\n#include \"embedded/${ORV_EMBED_FUNCTION}.hpp\"\n\nnamespace orv::embedded {\n\nconst std::map<std::string_view, std::string_view>& ${ORV_EMBED_FUNCTION}() {\n  static const std::map<std::string_view, std::string_view> files = {\n${entries}  };\n  return files;\n}\n\n}  // namespace orv::embedded\n")
  # The header never depends on the contents: rewriting it unchanged would rebuild its users.
  set(header_path ${ORV_EMBED_OUT_DIR}/include/embedded/${ORV_EMBED_FUNCTION}.hpp)
  set(old "")
  if(EXISTS ${header_path})
    file(READ ${header_path} old)
  endif()
  if(NOT "${old}" STREQUAL "${header}")
    file(WRITE ${header_path} "${header}")
  endif()
  file(WRITE ${ORV_EMBED_OUT_DIR}/${ORV_EMBED_FUNCTION}.cpp "${source}")
endif()
